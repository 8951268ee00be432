#!/usr/bin/env python3
"""Writes the Designer layouts of the resource folder "tovasker".

The layouts are plain Qt Designer (.ui) XML and may be edited by hand or in
Designer; this script is how they were first drawn, kept so that a change of
geometry can be made in one place and written again:

    python3 resources/tools/make_layouts.py resources/tovasker

Every element is placed at a fixed position (the window has a fixed size), and
every look is in the style sheet: elements carry a "cls" property that the
style sheet selects on, because ids that start with "@" cannot be used in an
id selector.
"""
import sys
from pathlib import Path
from xml.sax.saxutils import escape


class W:
    def __init__(self, cls, name, x=0, y=0, w=0, h=0, text=None, kind=None, props=None, children=None):
        self.cls, self.name, self.geo = cls, name, (x, y, w, h)
        self.text, self.kind = text, kind
        self.props = dict(props or {})
        self.children = list(children or [])

    def add(self, *kids):
        self.children.extend(kids)
        return self


def prop_xml(name, value, ind):
    if isinstance(value, bool):
        body = f"<bool>{'true' if value else 'false'}</bool>"
    elif isinstance(value, int):
        body = f"<number>{value}</number>"
    elif isinstance(value, tuple) and value[0] == "enum":
        body = f"<enum>{value[1]}</enum>"
    elif isinstance(value, tuple) and value[0] == "set":
        body = f"<set>{value[1]}</set>"
    elif isinstance(value, tuple) and value[0] == "cursor":
        body = f"<cursorShape>{value[1]}</cursorShape>"
    elif isinstance(value, tuple) and value[0] == "size":
        body = f"<size><width>{value[1]}</width><height>{value[2]}</height></size>"
    else:
        body = f"<string>{escape(str(value))}</string>"
    return f'{ind}<property name="{name}">{body}</property>\n'


def widget_xml(wd, ind="  ", top=False):
    out = f'{ind}<widget class="{wd.cls}" name="{escape(wd.name)}">\n'
    x, y, w, h = wd.geo
    i2 = ind + "  "
    out += f'{i2}<property name="geometry"><rect><x>{x}</x><y>{y}</y><width>{w}</width><height>{h}</height></rect></property>\n'
    if top:
        out += prop_xml("minimumSize", ("size", w, h), i2)
        out += prop_xml("maximumSize", ("size", w, h), i2)
    if wd.text is not None:
        key = "placeholderText" if wd.cls == "QLineEdit" and wd.props.pop("_placeholder", False) else (
            "windowTitle" if top else "text")
        out += prop_xml(key, wd.text, i2)
    if wd.kind:
        out += prop_xml("cls", wd.kind, i2)
    for k, v in wd.props.items():
        if not k.startswith("_"):
            out += prop_xml(k, v, i2)
    for c in wd.children:
        out += widget_xml(c, i2)
    out += f"{ind}</widget>\n"
    return out


def write_ui(path, root, klass):
    text = '<?xml version="1.0" encoding="UTF-8"?>\n<ui version="4.0">\n'
    text += f" <class>{klass}</class>\n"
    text += widget_xml(root, " ", top=True)
    text += " <resources/>\n <connections/>\n</ui>\n"
    Path(path).write_text(text, encoding="utf-8")


def label(name, x, y, w, h, text="", kind="text", **props):
    return W("QLabel", name, x, y, w, h, text, kind, props)


def button(name, x, y, w, h, text="", kind="btn", checkable=False, **props):
    if checkable:
        props["checkable"] = True
    props.setdefault("cursor", ("cursor", "PointingHandCursor"))
    return W("QPushButton", name, x, y, w, h, text, kind, props)


def frame(name, x, y, w, h, kind="panel", children=(), **props):
    return W("QFrame", name, x, y, w, h, None, kind, props, children)


def edit(name, x, y, w, h, placeholder=None, kind="edit", password=False, maxlen=None):
    props = {}
    if placeholder is not None:
        props["_placeholder"] = True
    if password:
        props["echoMode"] = ("enum", "QLineEdit::Password")
    if maxlen:
        props["maxLength"] = maxlen
    return W("QLineEdit", name, x, y, w, h, placeholder, kind, props)


def listview(name, x, y, w, h, kind="list", cls="QListView"):
    props = {"frameShape": ("enum", "QFrame::NoFrame"),
             "horizontalScrollBarPolicy": ("enum", "Qt::ScrollBarAlwaysOff"),
             "verticalScrollMode": ("enum", "QAbstractItemView::ScrollPerPixel")}
    if cls == "QTreeView":
        props["rootIsDecorated"] = False
        props["uniformRowHeights"] = True
        props["indentation"] = 0
    return W(cls, name, x, y, w, h, None, kind, props)


def main_window():
    root = W("QWidget", "tovasker_main", 0, 0, 960, 600, "Norvela", "window")
    main = frame("ID_Ele_Main", 0, 0, 960, 600, "frame")
    root.add(main)

    # Title area.
    title = frame("ID_titleBar", 0, 0, 960, 56, "titleBar")
    title.add(
        label("ID_TovaskerLogo", 18, 12, 32, 32, "", "logo"),
        label("ID_titleName", 58, 10, 120, 34, "Norvela", "titleName"),
        label("ID_sht_versiontext", 160, 22, 100, 18, "", "versionText"),
        button("ID_btn_jumpMainWeb", 732, 14, 96, 28, "用户中心", "titleLink"),
        button("ID_loginbtn1", 732, 14, 96, 28, "登录 / 注册", "titleLogin"),
        button("ID_Btn_PopupMenu", 840, 14, 32, 28, "", "titleMenu", toolTip="菜单"),
        button("ID_BtnSmall", 876, 14, 32, 28, "", "titleMin", toolTip="最小化"),
        button("ID_BtnLogined_Close", 912, 14, 32, 28, "", "titleClose", toolTip="关闭"),
    )

    after = frame("ID_Ele_AfterLogin", 0, 56, 960, 544, "after")

    # Side bar: account card, page buttons, links.
    side = frame("ID_sideBar", 0, 0, 200, 544, "sideBar")
    card = frame("ID_accountCard", 12, 14, 176, 150, "accountCard", [
        label("ID_avatar", 12, 14, 36, 36, "", "avatar"),
        label("ID_UserNameText", 56, 21, 112, 20, "", "userName"),
        label("ID_vipCaption", 12, 58, 32, 18, "会员", "cardCaption"),
        label("ID_Viptext", 44, 58, 30, 18, "", "vipText"),
        label("ID_Text_LastTime", 74, 58, 94, 18, "", "cardText"),
        label("ID_devCaption", 12, 80, 32, 18, "设备", "cardCaption"),
        label("ID_sht_userDevCount", 44, 80, 124, 18, "", "cardText"),
        button("ID_Btn_Recharge", 12, 108, 74, 28, "续费", "cardAccent"),
        button("ID_Btn_MealPay", 90, 108, 74, 28, "购买套餐", "cardPlain"),
        button("ID_loginbtn2", 12, 108, 152, 28, "登录账号", "cardAccent"),
    ])
    side.add(card)
    pages = [
        ("ID_Btn_ProcSel", "加速首页", "pageHome"),
        ("@ID_appSetPage", "游戏选择", "pageApps"),
        ("@ID_btn_areaSetPage", "地区线路", "pageArea"),
        ("@ID_btn_payweb", "充值中心", "pagePay"),
        ("@ID_btn_optionpage", "设置", "pageOption"),
        ("@ID_btn_msgpage", "消息中心", "pageMsg"),
    ]
    y = 180
    for name, text, icon in pages:
        b = button(name, 12, y, 176, 40, text, "pageBtn", checkable=True, autoExclusive=True)
        b.props["icon_kind"] = icon
        side.add(b)
        y += 44
    side.add(label("@ID_ui_msgreddot", 160, 180 + 5 * 44 + 15, 10, 10, "", "redDot"))
    side.add(label("ID_ui_adspic", 12, 452, 176, 40, "", "adsPic"))
    side.add(
        button("@ID_btn_mainweb", 12, 500, 56, 30, "官网", "sideLink"),
        button("@ID_btn_helpweb", 72, 500, 56, 30, "帮助", "sideLink"),
        button("ID_btn_keful", 132, 500, 56, 30, "客服", "sideLink"),
    )
    after.add(side)

    content = frame("ID_content", 200, 0, 760, 544, "content")

    # Page 1: connection card, chosen programs, proxied-process table.
    line = frame("ID_Ele_LineList", 16, 14, 440, 270, "panel", [
        label("ID_lineTitle", 18, 14, 200, 22, "网络连接", "panelTitle"),
        label("ID_TextAllServer", 210, 16, 212, 20, "", "panelHint", alignment=("set", "Qt::AlignRight|Qt::AlignVCenter")),
        frame("ID_infopage", 18, 48, 404, 76, "infoBox", [
            label("ID_ipCaption", 14, 10, 120, 18, "当前IP", "caption"),
            label("ID_EleTextIP", 14, 30, 240, 30, "未连接", "ipText"),
            label("ID_ErrorText", 200, 10, 190, 18, "", "errorText", alignment=("set", "Qt::AlignRight|Qt::AlignVCenter")),
        ]),
        W("QRadioButton", "ID_Rad12pv", 18, 136, 80, 24, "L2TP", "radio"),
        W("QRadioButton", "ID_RadPPTP", 104, 136, 80, 24, "PPTP", "radio"),
        button("ID_btn_foreverIP", 206, 134, 90, 28, "游戏线路", "chipBtn"),
        button("ID_btn_hlpForever", 298, 140, 16, 16, "", "helpIcon"),
        button("ID_btn_IPLL", 318, 134, 90, 28, "动态线路", "chipBtn"),
        button("ID_btn_hlpIPLL", 410, 140, 16, 16, "", "helpIcon"),
        frame("ID_layoutLine", 18, 176, 404, 80, "plain", [
            button("ID_ChangeIP", 0, 8, 250, 56, "一键连接", "bigAccent"),
            button("ID_UnConect", 262, 8, 142, 56, "断开连接", "bigPlain"),
        ]),
        label("ID_LineFullTip", 18, 250, 404, 18, "", "panelHint"),
        label("ID_ui_tipFOREVERIP", 150, 166, 280, 46, "游戏线路：固定出口IP，适合长时间在线的游戏", "floatTip", wordWrap=True),
        label("ID_ui_tipLL", 150, 166, 280, 46, "动态线路：按需切换出口IP，适合多开与换IP", "floatTip", wordWrap=True),
    ])
    sub = frame("ID_ui_subSelList", 468, 14, 276, 270, "panel", [
        label("ID_subTitle", 16, 14, 140, 22, "加速应用", "panelTitle"),
        button("ID_btn_addSubSelProc", 188, 12, 72, 26, "添加", "smallAccent"),
        button("ID_btn_GameMode1", 16, 48, 76, 26, "游戏", "tabBtn", checkable=True),
        button("ID_btn_simulatorMode1", 98, 48, 76, 26, "模拟器", "tabBtn", checkable=True),
        button("ID_btn_browserMode1", 180, 48, 80, 26, "浏览器", "tabBtn", checkable=True),
        listview("ID_ListView_addProc", 8, 84, 260, 178, "chosenList"),
        frame("ID_AddUI", 8, 84, 260, 178, "emptyHint", [
            label("ID_addUiPic", 106, 34, 48, 48, "", "emptyPic"),
            label("ID_addUiText", 0, 92, 260, 40, "还没有选择要加速的应用\n点击“添加”选择游戏", "emptyText",
                  alignment=("set", "Qt::AlignCenter")),
        ]),
        frame("ID_AddUI2", 8, 84, 260, 178, "plain"),
    ])
    pid = frame("ID_Ele_PidList", 16, 296, 728, 234, "panel", [
        label("ID_pidTitle", 18, 12, 200, 22, "已加速进程", "panelTitle"),
        frame("ID_ui_new_process", 420, 10, 290, 26, "newProcess", [
            label("ID_newProcText", 10, 3, 270, 20, "发现新的游戏进程", "newProcText"),
        ]),
        frame("ID_layoutPid1", 8, 42, 712, 184, "plain", [
            listview("ID_List_Line", 0, 0, 712, 184, "procTable", "QTreeView"),
            listview("ID_List_Pid", 0, 0, 712, 184, "procTable"),
        ]),
    ])
    content.add(line, sub, pid)

    # Page 2: program catalogue.
    proc = frame("ID_ui_procSel", 16, 14, 728, 516, "panel", [
        button("ID_btn_ProcSelBack", 14, 12, 64, 28, "返回", "backBtn"),
        button("ID_btn_GameMode", 92, 12, 80, 28, "游戏", "tabBtn", checkable=True),
        button("ID_btn_simulatorMode", 176, 12, 80, 28, "模拟器", "tabBtn", checkable=True),
        button("ID_btn_browserMode", 260, 12, 80, 28, "浏览器", "tabBtn", checkable=True),
        edit("ID_edt_procSearch", 420, 12, 220, 30, "搜索游戏名称", "searchEdit", maxlen=100),
        button("ID_btn_procSearch", 644, 12, 70, 30, "搜索", "smallAccent"),
        frame("ID_ui_gamelist", 8, 54, 712, 454, "plain", [listview("ID_lv_ProcSel", 0, 0, 712, 454, "appList", "QTreeView")]),
        frame("ID_ui_simulator", 8, 54, 712, 454, "plain", [listview("ID_lv_simulator", 0, 0, 712, 454, "appList", "QTreeView")]),
        frame("ID_ui_browserlist", 8, 54, 712, 454, "plain", [listview("ID_lv_browserlist", 0, 0, 712, 454, "appList", "QTreeView")]),
        label("ID_ui_ProcSelTip", 420, 46, 294, 20, "勾选后自动加入加速列表", "panelHint"),
        listview("ID_lv_ProcSel1", 8, 54, 0, 0, "appList"),
        listview("ID_lv_Process", 8, 54, 0, 0, "appList"),
    ])
    content.add(proc)

    # Page 3: regions and lines.
    area = frame("ID_ui_lineSelect", 16, 14, 728, 516, "panel", [
        label("ID_areaTitle", 18, 14, 200, 24, "地区线路", "panelTitle"),
        W("QRadioButton", "ID_rad_linegame", 240, 14, 96, 24, "游戏线路", "radio"),
        W("QRadioButton", "ID_rad_linetime", 340, 14, 96, 24, "动态线路", "radio"),
        W("QRadioButton", "ID_btn_linestatic", 440, 14, 96, 24, "静态线路", "radio"),
        button("ID_btn_refreshline", 560, 12, 70, 28, "刷新", "smallPlain"),
        button("@ID_btn_sellineok", 638, 12, 76, 28, "确定", "smallAccent"),
        # The line list is the widest: its rows carry the address and the latency.
        label("ID_provCaption", 18, 52, 190, 20, "省份", "caption"),
        label("ID_cityCaption", 226, 52, 190, 20, "城市", "caption"),
        label("ID_lineCaption", 434, 52, 160, 20, "线路", "caption"),
        listview("ID_lst_Province", 14, 76, 196, 426, "areaList"),
        listview("ID_list_city", 222, 76, 196, 426, "areaList"),
        listview("ID_lst_arealine", 430, 76, 284, 426, "areaList"),
        button("ID_btn_lineSortLatency", 614, 48, 100, 24, "按延迟排序", "sortToggle", checkable=True),
    ])
    for i, n in enumerate(["ID_BtnPriousPage", "ID_BtnFistPage", "ID_BtnSecondPage", "ID_BtnThirdPage",
                           "ID_BtnFourthPage", "ID_BtnFivethPage", "ID_BtnNextPage", "ID_BtnLastPage"]):
        area.add(button(n, 0, 0, 0, 0, "", "pager", visible=False))
    content.add(area)

    # Page 4: pay page; the web view is put into ID_payWebHost by the window.
    pay = frame("@ID_ui_payPage", 16, 14, 728, 516, "panel", [
        label("@ID_shp_paybkpic", 0, 0, 728, 516, "", "payBack"),
        frame("ID_payWebHost", 0, 0, 728, 516, "webHost"),
    ])
    content.add(pay)

    # Page 5: options.
    opt = frame("@ID_ui_optionpage", 16, 14, 728, 516, "panel", [
        label("ID_optTitle", 24, 18, 200, 24, "设置", "panelTitle"),
        label("ID_optCaption1", 24, 60, 300, 20, "常规", "caption"),
        W("QCheckBox", "@ID_btn_hidetotask", 24, 88, 400, 28, "关闭主窗口时最小化到系统托盘", "optCheck"),
        label("ID_optCaption2", 24, 136, 300, 20, "网络", "caption"),
        W("QCheckBox", "@ID_btn_reuseLastIP", 24, 164, 400, 28, "重新连接时优先使用上次的IP", "optCheck"),
        W("QCheckBox", "@ID_btn_virtualmac", 24, 200, 400, 28, "使用虚拟MAC地址", "optCheck"),
        label("ID_optCaption3", 24, 248, 300, 20, "账号", "caption"),
        button("ID_Btn_UserCenter", 24, 276, 110, 32, "用户中心", "smallPlain"),
        button("ID_BtnVistHomepage", 144, 276, 110, 32, "访问官网", "smallPlain"),
        button("ID_BtnSystemsetBack", 264, 276, 110, 32, "切换账号", "smallPlain"),
        button("@ID_btn_loginout", 384, 276, 110, 32, "退出登录", "smallDanger"),
    ])
    content.add(opt)

    # Page 6: messages (shown above the process table).
    msg = frame("@ID_ui_msgpage", 16, 14, 728, 270, "panel", [
        label("ID_msgTitle", 18, 14, 200, 22, "消息中心", "panelTitle"),
        button("@ID_btn_msgclose", 688, 12, 26, 26, "", "closeSmall", toolTip="关闭"),
        listview("@ID_lst_msginfo", 8, 46, 712, 216, "msgList", "QTreeView"),
    ])
    content.add(msg)
    after.add(content)

    # Customer-service list, the drop-down menu and the progress overlay float above the pages.
    after.add(frame("ID_ui_kefylist", 132, 404, 100, 100, "popList", [listview("ID_lst_kefu", 4, 5, 92, 90, "kefuList")]))
    after.add(frame("ID_ui_runpicbk", 200, 0, 760, 544, "runOverlay", [
        frame("ID_runCard", 230, 196, 300, 140, "runCard", [
            label("ID_runTitle", 0, 20, 300, 24, "正在启动加速引擎", "runTitle", alignment=("set", "Qt::AlignCenter")),
            W("QProgressBar", "ID_prg_runpic", 30, 66, 240, 10, None, "runBar",
              {"maximum": 100, "value": 0, "textVisible": False}),
            label("ID_sht_runpictext", 0, 90, 300, 24, "0%", "runText", alignment=("set", "Qt::AlignCenter")),
        ]),
    ]))
    main.add(title, after)

    menu = frame("ID_Ele_Menu_Content", 744, 48, 196, 184, "menuPanel")
    lay = frame("ID_Layout_Menu", 8, 8, 180, 168, "plain")
    entries = [("ID_UserInfo", "修改绑定", "ID_userinfotip", "修改绑定的手机号"),
               ("ID_Shop", "充值续费", "ID_shoptip", "购买或续费会员"),
               ("ID_mainPage", "官网首页", "ID_mainpagetip", "打开官方网站"),
               ("ID_ExitLogin", "退出登录", "ID_exitlogintip", "退出当前账号")]
    for i, (n, t, tip, tiptext) in enumerate(entries):
        lay.add(button(n, 0, i * 42, 180, 40, t, "menuItem"))
        lay.add(button(n + "2", 0, i * 42, 180, 40, t, "menuItemHot"))
    menu.add(lay)
    main.add(menu)
    for i, (n, t, tip, tiptext) in enumerate(entries):
        main.add(label(tip, 580, 56 + 8 + i * 42, 156, 32, tiptext, "hoverTip", alignment=("set", "Qt::AlignCenter")))

    # Sign-in overlay: a full-window layer (dragging) and the card above it.
    main.add(frame("ID_LoginFull", 0, 0, 960, 600, "loginFull"))
    before = frame("ID_Ele_BeforLogin", 280, 60, 400, 480, "loginCard")
    before.add(
        button("ID_BtnCloseMainWindow", 360, 12, 28, 28, "", "closeSmall", toolTip="关闭"),
        label("ID_loginLogo", 36, 30, 40, 40, "", "logo"),
        label("ID_loginBrand", 84, 30, 220, 40, "Norvela", "loginBrand"),
        button("ID_btn_movelogin", 36, 90, 150, 34, "账号登录", "loginTab"),
        button("ID_btn_movereg", 214, 90, 150, 34, "手机注册", "loginTab"),
        label("ID_loginmove", 76, 126, 70, 3, "", "tabMark"),
        label("ID_regmove", 254, 126, 70, 3, "", "tabMark"),
    )
    login = frame("ID_mainlogin", 0, 140, 400, 340, "plain", [
        edit("ID_EditName", 36, 16, 328, 44, "请输入用户名", "loginEdit", maxlen=31),
        edit("ID_EditCode", 36, 72, 328, 44, "请输入密码", "loginEdit", password=True, maxlen=31),
        button("ID_ForgetCode", 284, 124, 80, 22, "忘记密码？", "linkBtn"),
        button("ID_Btn_LoginClick", 36, 160, 328, 46, "登 录", "loginBtn"),
        button("ID_Btn_Register", 36, 216, 328, 40, "注册新账号", "loginGhost"),
        frame("ID_loginerrorbox", 36, 270, 328, 40, "errorBox", [
            label("ID_loginerrorpic", 10, 11, 18, 18, "", "errorPic"),
            label("ID_loginerrortext", 36, 4, 284, 32, "", "errorBoxText", wordWrap=True),
        ]),
    ])
    reg = frame("ID_mainreg", 0, 140, 400, 340, "plain", [
        edit("ID_BtnUserName_001", 36, 8, 328, 38, "请输入用户名", "loginEdit", maxlen=13),
        edit("ID_BtnUserName_002", 36, 52, 328, 38, "请输入密码", "loginEdit", password=True, maxlen=30),
        edit("ID_BtnpictureCheck", 36, 96, 200, 38, "图形验证码", "loginEdit", maxlen=4),
        label("ID_pic", 244, 96, 90, 38, "", "codePic"),
        button("ID_ChangeCode", 338, 104, 26, 22, "", "refreshIcon", toolTip="换一张"),
        edit("ID_PhoneNum", 36, 140, 328, 38, "请输入手机号", "loginEdit", maxlen=11),
        edit("ID_BtnPhoneCheck", 36, 184, 200, 38, "短信验证码", "loginEdit", maxlen=6),
        button("ID_PhoneCode", 244, 184, 120, 38, "发送", "codeBtn"),
        label("ID_PhoneCodeFull", 244, 184, 120, 38, "", "codeCover"),
        W("QCheckBox", "ID_chk_regAgreement", 36, 228, 130, 22, "我已阅读并同意", "agreeCheck"),
        button("ID_btn_regAgreement", 164, 228, 120, 22, "《用户服务协议》", "linkBtn"),
        button("ID_RegisterAndLogin", 36, 258, 328, 44, "立即注册", "loginBtn"),
        frame("ID_regerrorbox", 36, 302, 328, 34, "errorBox", [
            label("ID_regerrorpic", 10, 8, 18, 18, "", "errorPic"),
            label("ID_regerrortext", 36, 2, 284, 30, "", "errorBoxText", wordWrap=True),
        ]),
    ])
    before.add(login, reg)
    main.add(before)
    return root


def popup_tip():
    root = W("QDialog", "popuptip", 0, 0, 760, 534, "Norvela", "tipWindow")
    def panel(name, w, h, sure, cancel, extra=()):
        return frame(name, 200, 160, w, h, "tipPanel", [
            label("ID_ElePic" if name == "ID_EleMainback" else name + "_pic", 28, 28, 36, 36, "", "tipPic"),
            label("ID_TextTip" if name == "ID_EleMainback" else name + "_text", 76, 24, w - 104, 90, "", "tipText",
                  wordWrap=True, alignment=("set", "Qt::AlignLeft|Qt::AlignVCenter")),
            *extra,
            button(sure, w - 236, h - 58, 100, 36, "确定", "tipSure"),
            button(cancel, w - 128, h - 58, 100, 36, "取消", "tipCancel"),
        ])
    main = panel("ID_EleMainback", 380, 190, "ID_BtnTipSure", "ID_BtnTipCancel",
                 [button("ID_BtnCenterShow", 28, 132, 75, 36, "立即充值", "tipCharge")])
    upd = frame("ID_EleCheckUpdate", 200, 160, 380, 190, "tipPanel", [
        label("ID_updateText", 28, 28, 324, 90, "正在检查更新…", "tipText", wordWrap=True)])
    third = panel("ID_EleMainBack_Third", 380, 190, "ID_BtnTipThird_Sure", "ID_BtnTipThird_Cancel")
    fourth = frame("ID_EleMainBack_Fourth", 200, 160, 380, 190, "tipPanel")
    root.add(frame("ID_tipShade", 0, 0, 760, 534, "tipShade"), main, upd, third, fourth)
    return root


def guide():
    root = W("QDialog", "dlgguid", 0, 0, 640, 420, "新手引导", "guideWindow")
    steps = [
        ("欢迎使用 Norvela", "只需几步，即可为你的游戏、模拟器和浏览器开启专属加速线路。"),
        ("第一步：登录账号", "使用账号密码登录，或用手机号快速注册一个新账号。"),
        ("第二步：选择应用", "在“游戏选择”页勾选要加速的游戏、模拟器或浏览器。"),
        ("第三步：选择线路", "在“地区线路”页选择省份、城市和线路，点击“确定”生效。"),
        ("第四步：开始加速", "启动游戏后，已加速的进程会显示在首页的进程列表中。"),
        ("准备就绪", "遇到问题可随时通过左下角“客服”联系我们。祝你游戏愉快！"),
    ]
    for i, (t, body) in enumerate(steps, 1):
        kids = [
            label(f"ID_guidPic{i}", 260, 48, 120, 120, "", f"guidePic{i}"),
            label(f"ID_guidTitle{i}", 40, 190, 560, 34, t, "guideTitle", alignment=("set", "Qt::AlignCenter")),
            label(f"ID_guidText{i}", 80, 232, 480, 60, body, "guideText", wordWrap=True, alignment=("set", "Qt::AlignHCenter|Qt::AlignTop")),
            label(f"ID_guidStep{i}", 40, 364, 120, 24, f"{i} / 6", "guideStep"),
        ]
        if i < 6:
            kids.append(button(f"ID_btn_guidnext{i}", 480, 356, 120, 40, "下一步", "loginBtn"))
        else:
            kids.append(button("ID_btn_guidclose", 480, 356, 120, 40, "开始使用", "loginBtn"))
        root.add(frame(f"ID_ui_guid{i}", 0, 0, 640, 420, "guidePanel", kids))
    # Above every panel: the guide can be left at any step.
    root.add(button("ID_btn_guidskip", 600, 14, 26, 26, "", "closeSmall", toolTip="跳过引导"))
    return root


def cooperation():
    root = W("QDialog", "cooperationInfoDlg", 0, 0, 420, 360, "商业合作", "coopWindow")
    root.add(frame("ID_coopPanel", 0, 0, 420, 360, "coopPanel", [
        label("ID_coopTitle", 28, 22, 300, 28, "商业合作", "panelTitle"),
        button("ID_btn_coopclose", 380, 16, 26, 26, "", "closeSmall", toolTip="关闭"),
        label("ID_shp_cooperatqr", 130, 66, 160, 160, "", "coopQr", alignment=("set", "Qt::AlignCenter"), scaledContents=True),
        label("ID_coopPhoneCaption", 28, 240, 364, 20, "合作热线", "caption", alignment=("set", "Qt::AlignCenter")),
        label("ID_sht_coopphone", 28, 262, 364, 26, "", "coopPhone", alignment=("set", "Qt::AlignCenter")),
        button("ID_btn_coopconnect", 110, 302, 200, 40, "联系我们", "loginBtn"),
    ]))
    return root


def question():
    root = W("QDialog", "QuestionDlg", 0, 0, 520, 344, "问题反馈", "questionWindow")
    root.add(frame("ID_questionPanel", 0, 0, 520, 344, "coopPanel", [
        label("ID_questionTitle", 28, 22, 300, 28, "问题反馈", "panelTitle"),
        button("ID_btn_questionclose", 480, 16, 26, 26, "", "closeSmall", toolTip="关闭"),
        W("QRadioButton", "@ID_rad_sugstgame", 28, 66, 110, 24, "游戏缺失", "radio"),
        W("QRadioButton", "@ID_rad_sugstIP", 140, 66, 110, 24, "IP问题", "radio"),
        W("QRadioButton", "@ID_rad_sugstUse", 252, 66, 110, 24, "使用问题", "radio"),
        W("QRadioButton", "@ID_rad_sugstother", 364, 66, 110, 24, "其他问题", "radio"),
        frame("@ID_ui_sugstgame", 28, 104, 464, 156, "plain", [
            edit("@ID_edt_sgstgamename", 0, 0, 464, 40, "请输入游戏名称", "loginEdit", maxlen=500),
            label("ID_sgstTypeCaption", 0, 56, 70, 24, "游戏类型", "caption"),
            frame("ID_sgstTypeGroup", 76, 53, 388, 30, "plain", [
                W("QRadioButton", "@ID_rad_sgstmovegame", 0, 3, 100, 24, "手游", "radio"),
                W("QRadioButton", "@ID_rad_sgstpcgame", 110, 3, 100, 24, "端游", "radio"),
            ]),
            label("ID_sgstGameHint", 0, 98, 464, 52,
                  "告诉我们还不支持的游戏名称和类型，我们会尽快加入加速列表。", "hintBox", wordWrap=True),
        ]),
        frame("@ID_ui_sugstother", 28, 104, 464, 156, "plain", [
            W("QPlainTextEdit", "@ID_edt_sugstcontent", 0, 0, 464, 156, None, "textArea",
              {"placeholderText": "请描述你遇到的问题"}),
        ]),
        listview("@ID_lv_sugstpic", 28, 270, 0, 0, "appList"),
        label("ID_sgstNote", 28, 280, 300, 42, "提交后我们会尽快处理，感谢你的反馈。", "panelHint", wordWrap=True),
        button("@ID_btn_sugstcommit", 360, 280, 132, 42, "提交", "loginBtn"),
    ]))
    return root


def item_template(name, w, h, parts):
    root = W("QWidget", name, 0, 0, w, h, name, "itemTemplate")
    root.add(*parts)
    return root


def templates():
    return {
        # Proxied-process table: the six columns, their widths and the PID cell name1; name5
        # is the NAT type of the line in use (its tooltip says what the type means).
        "list_line_template.xml": item_template("list_line_template", 712, 34, [
            label("name0", 12, 0, 170, 34, "进程名", "cellText"),
            label("name1", 182, 0, 80, 34, "PID", "cellText"),
            label("name2", 262, 0, 160, 34, "代理IP", "cellText"),
            label("name3", 422, 0, 120, 34, "地理位置", "cellText"),
            label("name4", 542, 0, 80, 34, "运营商", "cellText"),
            label("name5", 622, 0, 82, 34, "NAT类型", "cellText"),
        ]),
        # Region and line rows: the check picture (a bar at the left edge), the check mark,
        # the text and, on line rows, the latency, which keeps to the right edge.
        "list_item_area.xml": item_template("list_item_area", 190, 35, [
            label("pic", 0, 4, 4, 27, "", "rowPic"),
            button("check", 10, 9, 18, 18, "", "checkMark"),
            label("name1", 36, 0, 100, 35, "", "cellText"),
            label("name3", 136, 0, 48, 35, "", "latencyText", anchor="right",
                  alignment=("set", "Qt::AlignRight|Qt::AlignVCenter")),
        ]),
        # Line rows: as the region rows, with the line's NAT type (name4) left of the latency.
        "list_item_line.xml": item_template("list_item_line", 190, 35, [
            label("pic", 0, 4, 4, 27, "", "rowPic"),
            button("check", 10, 9, 18, 18, "", "checkMark"),
            label("name1", 36, 0, 50, 35, "", "cellText"),
            label("name4", 86, 0, 62, 35, "", "latencyText", anchor="right",
                  alignment=("set", "Qt::AlignRight|Qt::AlignVCenter")),
            label("name3", 148, 0, 40, 35, "", "latencyText", anchor="right",
                  alignment=("set", "Qt::AlignRight|Qt::AlignVCenter")),
        ]),
        "tmp_lv_procSel.xml": item_template("tmp_lv_procSel", 150, 30, [
            button("check", 6, 6, 18, 18, "", "checkMark"),
            label("name0", 30, 0, 116, 30, "", "cellText"),
            label("group", 8, 0, 600, 30, "", "groupText"),
        ]),
        "listview_addProce.xml": item_template("listview_addProce", 260, 35, [
            label("pic", 10, 8, 20, 20, "", "appPic"),
            label("name2", 38, 0, 170, 35, "", "cellText"),
            button("delete", 226, 8, 20, 20, "", "deleteMark"),
        ]),
        # Message list: a notice's row ("group": "name1" time, "name2" title, unread mark)
        # and its content row ("item": "name3").
        "lvtmp_msgitem.xml": item_template("lvtmp_msgitem", 712, 170, [
            frame("group", 0, 0, 712, 70, "plain", [
                label("unread", 12, 31, 8, 8, "", "redDot"),
                label("name2", 28, 10, 660, 26, "", "msgTitle"),
                label("name1", 28, 38, 660, 22, "", "msgTime"),
                label("line", 12, 69, 688, 1, "", "msgLine"),
            ]),
            frame("item", 0, 70, 712, 100, "plain", [
                label("name3", 28, 10, 660, 80, "", "msgBody", wordWrap=True,
                      alignment=("set", "Qt::AlignLeft|Qt::AlignTop")),
            ]),
        ]),
        "list_kefu_tmp.xml": item_template("list_kefu_tmp", 92, 30, [
            label("name", 0, 0, 92, 30, "", "kefuText"),
        ]),
    }


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    write = lambda fn, root, k: write_ui(out / fn, root, k)
    write("tovasker_main.xml", main_window(), "tovasker_main")
    write("popuptip.xml", popup_tip(), "popuptip")
    write("dlgguid.xml", guide(), "dlgguid")
    write("cooperationInfoDlg.xml", cooperation(), "cooperationInfoDlg")
    write("QuestionDlg.xml", question(), "QuestionDlg")
    for fn, root in templates().items():
        write(fn, root, root.name)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tovasker")
