#!/usr/bin/env python3
"""Writes the development service's line lists and program catalogue into the data folder.

The output is deterministic (fixed seed), so running it again gives the same files; the
files are committed and the service only reads them.
"""
import json
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.dirname(HERE)

REGIONS = [
    ("北京", ["东城区", "西城区", "朝阳区", "海淀区", "丰台区", "通州区", "大兴区", "昌平区"]),
    ("天津", ["和平区", "河西区", "南开区", "滨海新区", "武清区", "宝坻区"]),
    ("上海", ["黄浦区", "徐汇区", "浦东新区", "闵行区", "嘉定区", "松江区", "宝山区"]),
    ("重庆", ["渝中区", "江北区", "南岸区", "沙坪坝区", "九龙坡区", "万州区", "涪陵区"]),
    ("河北", ["石家庄", "唐山", "秦皇岛", "邯郸", "邢台", "保定", "张家口", "承德", "沧州", "廊坊", "衡水"]),
    ("山西", ["太原", "大同", "阳泉", "长治", "晋城", "朔州", "晋中", "运城", "忻州", "临汾", "吕梁"]),
    ("内蒙古", ["呼和浩特", "包头", "乌海", "赤峰", "通辽", "鄂尔多斯", "呼伦贝尔", "巴彦淖尔", "乌兰察布"]),
    ("辽宁", ["沈阳", "大连", "鞍山", "抚顺", "本溪", "丹东", "锦州", "营口", "阜新", "辽阳", "盘锦", "铁岭", "朝阳", "葫芦岛"]),
    ("吉林", ["长春", "吉林", "四平", "辽源", "通化", "白山", "松原", "白城"]),
    ("黑龙江", ["哈尔滨", "齐齐哈尔", "鸡西", "鹤岗", "双鸭山", "大庆", "伊春", "佳木斯", "七台河", "牡丹江", "黑河", "绥化"]),
    ("江苏", ["南京", "无锡", "徐州", "常州", "苏州", "南通", "连云港", "淮安", "盐城", "扬州", "镇江", "泰州", "宿迁"]),
    ("浙江", ["杭州", "宁波", "温州", "嘉兴", "湖州", "绍兴", "金华", "衢州", "舟山", "台州", "丽水"]),
    ("安徽", ["合肥", "芜湖", "蚌埠", "淮南", "马鞍山", "淮北", "铜陵", "安庆", "黄山", "滁州", "阜阳", "宿州", "六安", "亳州", "池州", "宣城"]),
    ("福建", ["福州", "厦门", "莆田", "三明", "泉州", "漳州", "南平", "龙岩", "宁德"]),
    ("江西", ["南昌", "景德镇", "萍乡", "九江", "新余", "鹰潭", "赣州", "吉安", "宜春", "抚州", "上饶"]),
    ("山东", ["济南", "青岛", "淄博", "枣庄", "东营", "烟台", "潍坊", "济宁", "泰安", "威海", "日照", "临沂", "德州", "聊城", "滨州", "菏泽"]),
    ("河南", ["郑州", "开封", "洛阳", "平顶山", "安阳", "鹤壁", "新乡", "焦作", "濮阳", "许昌", "漯河", "三门峡", "南阳", "商丘", "信阳", "周口", "驻马店"]),
    ("湖北", ["武汉", "黄石", "十堰", "宜昌", "襄阳", "鄂州", "荆门", "孝感", "荆州", "黄冈", "咸宁", "随州"]),
    ("湖南", ["长沙", "株洲", "湘潭", "衡阳", "邵阳", "岳阳", "常德", "张家界", "益阳", "郴州", "永州", "怀化", "娄底"]),
    ("广东", ["广州", "韶关", "深圳", "珠海", "汕头", "佛山", "江门", "湛江", "茂名", "肇庆", "惠州", "梅州", "汕尾", "河源", "阳江", "清远", "东莞", "中山", "潮州", "揭阳", "云浮"]),
    ("广西", ["南宁", "柳州", "桂林", "梧州", "北海", "防城港", "钦州", "贵港", "玉林", "百色", "贺州", "河池", "来宾", "崇左"]),
    ("海南", ["海口", "三亚", "三沙", "儋州"]),
    ("四川", ["成都", "自贡", "攀枝花", "泸州", "德阳", "绵阳", "广元", "遂宁", "内江", "乐山", "南充", "眉山", "宜宾", "广安", "达州", "雅安", "巴中", "资阳"]),
    ("贵州", ["贵阳", "六盘水", "遵义", "安顺", "毕节", "铜仁"]),
    ("云南", ["昆明", "曲靖", "玉溪", "保山", "昭通", "丽江", "普洱", "临沧"]),
    ("西藏", ["拉萨", "日喀则", "昌都", "林芝", "山南", "那曲"]),
    ("陕西", ["西安", "铜川", "宝鸡", "咸阳", "渭南", "延安", "汉中", "榆林", "安康", "商洛"]),
    ("甘肃", ["兰州", "嘉峪关", "金昌", "白银", "天水", "武威", "张掖", "平凉", "酒泉", "庆阳", "定西", "陇南"]),
    ("青海", ["西宁", "海东"]),
    ("宁夏", ["银川", "石嘴山", "吴忠", "固原", "中卫"]),
    ("新疆", ["乌鲁木齐", "克拉玛依", "吐鲁番", "哈密"]),
]

# Every line is on loopback, so nothing the client or the engine does in development ever
# reaches another machine. The first lines of each kind answer (scripts/run.sh puts SOCKS5
# servers there, or the service opens plain listeners with --line-listeners), and so does
# every ANSWERING_EVERY-th further game line, on 127.0.4.1, 127.0.4.2, ... (scripts/run.sh
# serves them too): a fresh install hands the engine 50 game lines drawn from all of them,
# and a good share of those must answer. Every other line gets its own address in
# 127.0.10.1 - 127.0.250.254, where nothing listens.
ANSWERING = {
    "game": ["127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4"],
    "time": ["127.0.2.1", "127.0.2.2"],
    "static": ["127.0.3.1"],
}
ANSWERING_PORT = 1080
ANSWERING_EVERY = 13

# Only drawn from and thrown away (see make_lines).
_FORMER_FIRST_OCTETS = {
    "电信": [58, 59, 61, 113, 114, 115, 116, 117, 118, 121, 125, 180, 183, 218, 219, 220, 222],
    "联通": [27, 42, 60, 101, 112, 123, 124, 175, 221],
    "移动": [36, 39, 111, 120, 223, 211],
}


class SilentAddresses:
    """Hands out 127.0.10.1, 127.0.10.2, ... one address per line, never twice."""

    def __init__(self):
        self.n = 0

    def next(self):
        third, fourth = divmod(self.n, 254)
        self.n += 1
        assert 10 + third <= 250, "more lines than silent loopback addresses"
        return "127.0.%d.%d" % (10 + third, fourth + 1)
BIG_CITIES = {"广州", "深圳", "杭州", "南京", "苏州", "成都", "武汉", "西安", "郑州", "长沙", "济南", "青岛", "沈阳",
              "福州", "厦门", "合肥", "石家庄", "太原", "昆明", "南宁", "哈尔滨", "长春", "南昌", "贵阳"}


class SpreadAnswering:
    """Every ANSWERING_EVERY-th line answers, on 127.0.4.1, 127.0.4.2, ..."""

    def __init__(self):
        self.seen = 0
        self.n = 0

    def next(self):
        self.seen += 1
        if self.seen % ANSWERING_EVERY:
            return None
        self.n += 1
        assert self.n <= 254, "more answering lines than addresses in 127.0.4.0/24"
        return "127.0.4.%d" % self.n


def make_lines(rng, provinces, lines_per_city, port_range, answering, silent, spread=None):
    reply = {"ret": 0, "msg": "success", "ret_data": []}
    answering = list(answering)
    line_id = 1
    for region_id, (province, cities) in provinces:
        entry = {"province": province, "data": []}
        for city_id, city in cities:
            count = lines_per_city(city)
            city_entry = {"city": city, "data": []}
            for _ in range(count):
                isp = rng.choice(["电信", "电信", "联通", "移动"])
                # The draws of the former public-looking addresses stay, so the lists keep
                # their shape (cities, carriers, counts) from one version of this script to
                # the next.
                rng.choice(_FORMER_FIRST_OCTETS[isp]), rng.randint(1, 254), rng.randint(0, 255), rng.randint(2, 253)
                port = rng.randint(*port_range)
                spread_ip = spread.next() if spread and not answering else None
                if answering:
                    ip, port = answering.pop(0), ANSWERING_PORT
                elif spread_ip:
                    ip, port = spread_ip, ANSWERING_PORT
                else:
                    ip = silent.next()
                city_entry["data"].append({
                    "id": line_id,
                    "region_id": region_id,
                    "city_id": city_id,
                    "region": province,
                    "ip": ip,
                    "city": city,
                    "port": str(port),
                    "app_port": str(port + 1),
                    "isp": isp,
                })
                line_id += 1
            entry["data"].append(city_entry)
        reply["ret_data"].append(entry)
    return reply, line_id - 1


def numbered_regions():
    out = []
    city_id = 1
    for region_id, (province, cities) in enumerate(REGIONS, start=1):
        numbered = []
        for city in cities:
            numbered.append((city_id, city))
            city_id += 1
        out.append((region_id, (province, numbered)))
    return out


def write(name, value):
    with open(os.path.join(DATA, name), "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, separators=(",", ":"))
        f.write("\n")


def main():
    regions = numbered_regions()
    silent = SilentAddresses()
    rng = random.Random(20261215)
    game, n1 = make_lines(rng, regions, lambda c: rng.randint(16, 22) if c in BIG_CITIES else rng.randint(7, 11),
                          (20000, 39999), ANSWERING["game"], silent, SpreadAnswering())
    write("online.json", game)

    rng = random.Random(7)
    time_regions = [(rid, (p, cities[:4])) for rid, (p, cities) in regions if rid % 3 != 0]
    timed, n2 = make_lines(rng, time_regions, lambda c: rng.randint(3, 6), (40000, 49999), ANSWERING["time"], silent)
    write("online2.json", timed)

    rng = random.Random(11)
    static_regions = [(rid, (p, cities[:3])) for rid, (p, cities) in regions if rid in (1, 3, 11, 12, 16, 17, 19, 20, 23, 27)]
    static, n3 = make_lines(rng, static_regions, lambda c: rng.randint(2, 5), (50000, 59999), ANSWERING["static"],
                            silent)
    write("online3.json", static)
    print("game lines %d, time lines %d, static lines %d" % (n1, n2, n3))

    def app(name, kind, exe, true=None):
        return {"name": name, "type": kind, "true_name": true or exe[:1], "exe_name": exe}

    catalogue = {"ret": 0, "msg": "", "ret_data": {
        "热门游戏": [
            app("英雄联盟", 1, ["League of Legends.exe", "LeagueClient.exe", "Client.exe"]),
            app("穿越火线", 1, ["crossfire.exe", "TCLS.exe"]),
            app("地下城与勇士", 1, ["DNF.exe"]),
            app("无畏契约", 1, ["VALORANT-Win64-Shipping.exe", "VALORANT.exe"]),
            app("永劫无间", 1, ["NarakaBladepoint.exe"]),
            app("原神", 1, ["YuanShen.exe", "GenshinImpact.exe"]),
        ],
        "竞技游戏": [
            app("绝地求生", 1, ["TslGame.exe", "PUBG.exe"]),
            app("反恐精英2", 1, ["cs2.exe"]),
            app("DOTA2", 1, ["dota2.exe"]),
            app("守望先锋", 1, ["Overwatch.exe"]),
            app("炉石传说", 1, ["Hearthstone.exe"]),
        ],
        "网络游戏": [
            app("魔兽世界", 1, ["Wow.exe", "WowClassic.exe"]),
            app("梦幻西游", 1, ["mhxy.exe", "my.exe"]),
            app("剑网3", 1, ["JX3ClientX64.exe"]),
            app("逆水寒", 1, ["nshm.exe"]),
            app("天涯明月刀", 1, ["Wuxia_Client_x64.exe"]),
            app("问道", 1, ["asktao.exe"]),
            app("热血传奇", 1, ["mir2.exe"]),
        ],
        "测试程序": [
            app("测试程序(sleep)", 1, ["sleep"]),
        ],
        "安卓模拟器": [
            app("雷电模拟器", 2, ["dnplayer.exe", "LdVBoxHeadless.exe"], ["LdVBoxHeadless.exe"]),
            app("MuMu模拟器", 2, ["MuMuPlayer.exe", "NemuHeadless.exe"], ["NemuHeadless.exe"]),
            app("夜神模拟器", 2, ["Nox.exe", "NoxVMHandle.exe"], ["NoxVMHandle.exe"]),
            app("逍遥模拟器", 2, ["MEmu.exe", "MEmuHeadless.exe"], ["MEmuHeadless.exe"]),
            app("蓝叠模拟器", 2, ["HD-Player.exe"]),
            app("测试模拟器(sleep)", 2, ["sleep"]),
        ],
        "浏览器": [
            app("谷歌浏览器", 3, ["chrome.exe"]),
            app("火狐浏览器", 3, ["firefox.exe"]),
            app("Edge浏览器", 3, ["msedge.exe"]),
            app("360安全浏览器", 3, ["360se.exe"]),
            app("QQ浏览器", 3, ["QQBrowser.exe"]),
            app("搜狗浏览器", 3, ["SogouExplorer.exe"]),
            app("测试浏览器(sleep)", 3, ["sleep"]),
        ],
    }}
    write("yx_exe.json", catalogue)


if __name__ == "__main__":
    main()
