// The UI kit: layout loading without Designer plugins, element look-up, event binding,
// window timers and the list model with ten thousand rows.
#include "ui/kit/element_table.h"
#include "ui/kit/event_binder.h"
#include "ui/kit/item_model.h"
#include "ui/kit/layout_loader.h"
#include "ui/kit/template_delegate.h"
#include "ui/kit/window_timers.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QRawFont>
#include <QSet>
#include <QXmlStreamReader>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionViewItem>
#include <QTest>

#include <gtest/gtest.h>

namespace norvela::ui {
namespace {

// Loads the layouts by name, then searches the process's own memory map. On Linux /proc/self/maps
// names the files mapped into the process, so a plugin library pulled in along the way would show
// there by its path.
TEST(LayoutLoaderTest, LoadsEveryLayoutAndNeverADesignerPlugin)
{
    for (const char* f : {"tovasker_main.xml", "popuptip.xml", "dlgguid.xml", "cooperationInfoDlg.xml",
                          "QuestionDlg.xml", "list_line_template.xml", "list_item_area.xml", "tmp_lv_procSel.xml",
                          "listview_addProce.xml", "lvtmp_msgitem.xml", "list_kefu_tmp.xml"})
        EXPECT_NE(loadLayout(QString::fromLatin1(f)), nullptr) << f;
    QFile maps(QStringLiteral("/proc/self/maps"));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray text = maps.readAll();
    EXPECT_FALSE(text.contains("/designer/")) << "a Designer plugin was loaded";
}

TEST(LayoutLoaderTest, MissingOrBrokenLayoutGivesNothing)
{
    EXPECT_EQ(loadLayout(QStringLiteral("no_such_layout.xml")), nullptr);
    // The resource folder is shared by the whole process and later tests load from it, so it is
    // put back below. The checks made while it is changed are not fatal, so the restoring line is
    // reached even when they fail.
    const QString saved = resourceFolder();
    const QString dir = QDir::tempPath() + QStringLiteral("/norvela_ui_kit_test");
    QDir().mkpath(dir);
    QFile broken(dir + QStringLiteral("/broken.xml"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // Stops in the middle of a tag, so the file exists but cannot be parsed. The close that
    // follows writes it out before the loader opens it.
    broken.write("<ui version=\"4.0\"><widget class=\"QWidget\"");
    broken.close();
    setResourceFolder(dir);
    EXPECT_EQ(loadLayout(QStringLiteral("broken.xml")), nullptr);
    setResourceFolder(saved);
    QDir(dir).removeRecursively();
}

// The client's own copy of the text face holds every character its layouts show, in both
// weights: one missing would bring the system's whole collection in for it.
TEST(ClientFontTest, EveryTextOfTheLayoutsIsInTheClientsOwnFontAndItComesFirst)
{
    const QDir fonts(QDir(resourceFolder()).filePath(QStringLiteral("fonts")));
    const QString regularPath = fonts.filePath(QStringLiteral("NorvelaNotoSansSC-Regular.otf"));
    const QString boldPath = fonts.filePath(QStringLiteral("NorvelaNotoSansSC-Bold.otf"));
    if (!QFileInfo::exists(regularPath)) GTEST_SKIP() << "built without the client's font (no fontTools)";
    const QRawFont regular(regularPath, 13), bold(boldPath, 13);
    ASSERT_TRUE(regular.isValid());
    ASSERT_TRUE(bold.isValid());
    EXPECT_EQ(QApplication::font().families().value(0), regular.familyName());
    EXPECT_EQ(bold.familyName(), regular.familyName());
    EXPECT_EQ(bold.weight(), QFont::Bold);

    // A set, since the same characters recur across the layouts and need one check each.
    QSet<char32_t> shown;
    for (const QFileInfo& layout : QDir(resourceFolder()).entryInfoList({QStringLiteral("*.xml")}, QDir::Files)) {
        QFile file(layout.filePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << layout.filePath().toStdString();
        QXmlStreamReader xml(&file);
        while (!xml.atEnd()) {
            // Takes the text of string elements alone; attributes and other elements are passed
            // over.
            if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("string")) continue;
            // Counted as whole code points, so a character stored as two UTF-16 units stays one.
            // The limit 0x20 leaves out the space and control characters such as line breaks.
            for (const char32_t c : xml.readElementText().toUcs4())
                if (c > 0x20) shown.insert(c);
        }
        // atEnd() is also true after a parse error, so without this check a layout read halfway
        // would pass as fully scanned.
        ASSERT_FALSE(xml.hasError()) << layout.filePath().toStdString();
    }
    // Guards against a scan that found next to nothing, for which the check below would pass
    // without proving anything.
    ASSERT_GT(shown.size(), 100);
    QString missing;
    // A character missing in either weight counts as missing, and all of them are gathered so that
    // one failure names the whole set.
    for (const char32_t c : shown)
        if (!regular.supportsCharacter(c) || !bold.supportsCharacter(c)) missing += QString::fromUcs4(&c, 1);
    EXPECT_TRUE(missing.isEmpty()) << missing.toStdString();
    // Characters outside GB2312 are left to the system's face.
    EXPECT_FALSE(regular.supportsCharacter(U'\u4DB5'));
}

// Ids are matched exactly as the layout writes them: with the "@" the button is found, without it
// the look-up gives null, just as for an id that does not exist.
TEST(ElementTableTest, FindsIdsWithTheirAtSign)
{
    auto root = loadLayout(QStringLiteral("tovasker_main.xml"));
    ASSERT_NE(root, nullptr);
    ElementTable el;
    el.build(root.get());
    EXPECT_NE(el.as<QPushButton>(QStringLiteral("@ID_btn_payweb")), nullptr);
    EXPECT_EQ(el.find(QStringLiteral("ID_btn_payweb")), nullptr);
    EXPECT_EQ(el.find(QStringLiteral("ID_no_such_element")), nullptr);
    el.setVisible(QStringLiteral("ID_no_such_element"), true);  // harmless
}

// What a held-back container holds once made, widget by widget: class, parent, geometry,
// and whether it shows.
QStringList describeInside(QWidget* container)
{
    QStringList out;
    for (QWidget* w : container->findChildren<QWidget*>()) {
        // Leaves out unnamed widgets and those Qt makes for itself inside others, whose names
        // begin with "qt_".
        if (w->objectName().isEmpty() || w->objectName().startsWith(QLatin1String("qt_"))) continue;
        const QRect g = w->geometry();
        // hidden is the widget's own flag, while visible also depends on its parents and on the
        // window being shown. Both are listed because a child made late could agree in one and
        // differ in the other.
        out << QStringLiteral("%1 %2 in %3 at %4,%5 %6x%7 hidden=%8 visible=%9")
                   .arg(w->objectName(), QString::fromLatin1(w->metaObject()->className()),
                        w->parentWidget()->objectName())
                   .arg(g.x())
                   .arg(g.y())
                   .arg(g.width())
                   .arg(g.height())
                   .arg(w->isHidden())
                   .arg(w->isVisible());
    }
    // Widgets made later come in a different order among the children, so two equal trees could
    // otherwise give unequal lists.
    out.sort();
    return out;
}

// Loads one layout twice, whole and with two containers left empty, and fills those through
// look-ups. After each step the lazy tree must describe itself just like the whole one. The second
// round repeats this in windows already shown, where new children must also get the right
// visibility.
TEST(LayoutLoaderTest, HeldBackContainersAreMadeOnFirstLookUpAsTheLayoutDescribesThem)
{
    const QStringList heldBack{QStringLiteral("ID_ui_lineSelect"), QStringLiteral("@ID_ui_msgpage")};
    for (const bool shownFirst : {false, true}) {
        SCOPED_TRACE(shownFirst ? "made inside a shown window" : "made before the window is shown");
        auto whole = loadLayout(QStringLiteral("tovasker_main.xml"));
        HeldBackParts parts;
        auto lazy = loadLayout(QStringLiteral("tovasker_main.xml"), nullptr, {}, heldBack, &parts);
        ASSERT_NE(whole, nullptr);
        ASSERT_NE(lazy, nullptr);
        if (shownFirst) {
            whole->show();
            lazy->show();
        }
        // More than twenty widgets must be absent at first; otherwise holding back would have
        // saved little.
        EXPECT_LT(lazy->findChildren<QWidget*>().size() + 20, whole->findChildren<QWidget*>().size());
        auto* area = lazy->findChild<QWidget*>(QStringLiteral("ID_ui_lineSelect"));
        // The container itself is there from the start, with its final geometry; what it holds is
        // missing.
        ASSERT_NE(area, nullptr);
        EXPECT_TRUE(area->findChildren<QWidget*>().isEmpty());
        EXPECT_EQ(area->geometry(), whole->findChild<QWidget*>(QStringLiteral("ID_ui_lineSelect"))->geometry());

        ElementTable el;
        el.build(lazy.get());
        int makes = 0;
        // Registers the ids inside each container with a callback that makes them. The first
        // look-up of such an id runs it: find() gives the empty container, build() fills it, and
        // add() enters the new widgets in the table, where the waiting look-up then finds them.
        for (const QString& c : parts.containers())
            el.holdBack(c, parts.elementsOf(c), [&](const QString& container) {
                ++makes;
                QWidget* w = el.find(container);
                EXPECT_TRUE(parts.build(w));
                el.add(w);
            });
        EXPECT_TRUE(parts.elementsOf(QStringLiteral("ID_ui_lineSelect")).contains(QStringLiteral("ID_lst_Province")));
        EXPECT_TRUE(el.isHeldBack(QStringLiteral("ID_lst_Province")));
        EXPECT_FALSE(el.isHeldBack(QStringLiteral("ID_ChangeIP")));  // outside both

        // Any element of the container makes all of it, once.
        EXPECT_NE(el.as<QListView>(QStringLiteral("ID_lst_Province")), nullptr);
        // Another look-up after the container is made runs no callback again, so the count stays
        // at 1.
        EXPECT_NE(el.find(QStringLiteral("ID_BtnLastPage")), nullptr);
        EXPECT_EQ(makes, 1);
        EXPECT_FALSE(el.isHeldBack(QStringLiteral("ID_list_city")));
        EXPECT_TRUE(parts.isBuilt(QStringLiteral("ID_ui_lineSelect")));
        // Making one container leaves the other empty.
        EXPECT_FALSE(parts.isBuilt(QStringLiteral("@ID_ui_msgpage")));
        EXPECT_EQ(describeInside(area), describeInside(whole->findChild<QWidget*>(QStringLiteral("ID_ui_lineSelect"))));
        EXPECT_FALSE(parts.build(area));  // once

        // The second container is made here, bringing the count to 2, so the two complete windows
        // can be compared.
        EXPECT_NE(el.find(QStringLiteral("@ID_lst_msginfo")), nullptr);
        EXPECT_EQ(makes, 2);
        EXPECT_EQ(describeInside(lazy.get()), describeInside(whole.get()));
        // An id that belongs to no container gives null and makes nothing.
        EXPECT_EQ(el.find(QStringLiteral("ID_no_such_element")), nullptr);
        EXPECT_EQ(makes, 2);
    }
}

// The callback here counts but makes no widgets. The first look-up of ID_ghost1 runs it and still
// gives null; ID_ghost2 belongs to the same container and must not run it again.
TEST(LayoutLoaderTest, AContainerThatFailsToMakeIsAskedOnceAndItsElementsStayMissing)
{
    auto root = loadLayout(QStringLiteral("tovasker_main.xml"));
    ASSERT_NE(root, nullptr);
    ElementTable el;
    el.build(root.get());
    int makes = 0;
    el.holdBack(QStringLiteral("ID_nowhere"), {QStringLiteral("ID_ghost1"), QStringLiteral("ID_ghost2")},
                [&](const QString&) { ++makes; });
    EXPECT_EQ(el.find(QStringLiteral("ID_ghost1")), nullptr);
    EXPECT_EQ(el.find(QStringLiteral("ID_ghost2")), nullptr);
    EXPECT_EQ(makes, 1);
    // An id the layout already has is never held back.
    el.holdBack(QStringLiteral("ID_nowhere"), {QStringLiteral("ID_ChangeIP")}, [&](const QString&) { ++makes; });
    EXPECT_FALSE(el.isHeldBack(QStringLiteral("ID_ChangeIP")));
    EXPECT_NE(el.find(QStringLiteral("ID_ChangeIP")), nullptr);
    EXPECT_EQ(makes, 1);
}

TEST(EventBinderTest, HandledButtonUpStopsTheClick)
{
    QPushButton b(QStringLiteral("x"));
    b.resize(80, 30);
    b.show();
    EventBinder binder;
    int clicks = 0;
    // Captured by reference, so changing it later changes what the bound handler returns.
    bool stop = true;
    // Returning true marks the release as handled and holds back the click; returning false lets
    // it through.
    binder.bind(&b, UiEvent::LButtonUp, [&](QWidget*, QEvent*) { return stop; });
    binder.bind(&b, UiEvent::Click, [&](QWidget*, QEvent*) {
        ++clicks;
        return true;
    });
    QTest::mouseClick(&b, Qt::LeftButton);
    EXPECT_EQ(clicks, 0);
    // A release kept from the button must not leave it looking pressed.
    EXPECT_FALSE(b.isDown());
    stop = false;
    QTest::mouseClick(&b, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
}

// Timer 533 starts at 3000 ms and is restarted at 10 ms. Its tick within the 60 ms wait can come
// from the new period alone.
TEST(WindowTimersTest, KeepTheirIdsAndRestartTheirPeriod)
{
    std::vector<int> ticks;
    WindowTimers timers([&](int id) { ticks.push_back(id); });
    timers.start(533, 3000);
    timers.start(1105, 5);
    EXPECT_EQ(timers.period(533), 3000);
    timers.start(533, 10);  // again: the new period replaces the old
    EXPECT_EQ(timers.period(533), 10);
    QTest::qWait(60);
    // Looks for at least one tick of each id and not for a number, which would depend on how busy
    // the machine is.
    EXPECT_NE(std::find(ticks.begin(), ticks.end(), 1105), ticks.end());
    EXPECT_NE(std::find(ticks.begin(), ticks.end(), 533), ticks.end());
    timers.stop(1105);
    EXPECT_FALSE(timers.isActive(1105));
    // A stopped timer reports a period of 0.
    EXPECT_EQ(timers.period(1105), 0);
    timers.stopAll();
    EXPECT_FALSE(timers.isActive(533));
}

TEST(ItemModelTest, GroupsRowsFieldsAndRemoval)
{
    ItemModel m({QStringLiteral("name0"), QStringLiteral("name1")});
    ItemRow g;
    g.fields << QStringLiteral("热门游戏");
    // addRow returns the row's position, which is used to add its children and to get its index.
    const int group = m.addRow(g);
    ItemRow a;
    a.fields << QStringLiteral("英雄联盟");
    m.addChild(group, a);
    ItemRow b;
    b.fields << QStringLiteral("魔兽世界");
    b.checked = true;
    m.addChild(group, b);
    const QModelIndex gi = m.index(group, 0);
    EXPECT_EQ(m.rowCount(gi), 2);
    EXPECT_TRUE(m.data(gi, ItemModel::GroupRole).toBool());
    // Row 1 under the group, not at the top level: children are numbered from 0 within their
    // parent.
    const QModelIndex second = m.index(1, 0, gi);
    EXPECT_EQ(m.field(second, QStringLiteral("name0")), QStringLiteral("魔兽世界"));
    EXPECT_TRUE(m.data(second, ItemModel::CheckedRole).toBool());
    EXPECT_EQ(second.parent(), gi);
    int changes = 0;
    QObject::connect(&m, &QAbstractItemModel::dataChanged, [&changes] { ++changes; });
    m.setField(second, QStringLiteral("name1"), QStringLiteral("x"));
    EXPECT_EQ(m.field(second, QStringLiteral("name1")), QStringLiteral("x"));
    // A report that repeats what a row shows repaints nothing (the process list is
    // refreshed every few seconds).
    m.setField(second, QStringLiteral("name1"), QStringLiteral("x"));
    // Two calls after connecting, one signal: the first changed the field to "x", the second found
    // it there already.
    EXPECT_EQ(changes, 1);
    // Removes the first child, which shifts the other one up to row 0; the group's own index stays
    // valid for the count that follows.
    EXPECT_TRUE(m.removeAt(m.index(0, 0, gi)));
    EXPECT_EQ(m.rowCount(gi), 1);
    // An invalid index removes nothing, and a row past the end gives an invalid index instead of
    // failing.
    EXPECT_FALSE(m.removeAt(QModelIndex()));
    EXPECT_EQ(m.index(5, 0), QModelIndex());
}

TEST(ItemModelTest, TenThousandRowsBuildAndScrollInOneView)
{
    // Declared before the view, which does not own its model, so the model is destroyed after it.
    ItemModel m({QStringLiteral("name1"), QStringLiteral("name2")});
    std::vector<ItemRow> rows(10000);
    for (int i = 0; i < 10000; ++i) rows[static_cast<size_t>(i)].fields << QStringLiteral("线路 %1").arg(i) << QString::number(i);
    m.setRows(std::move(rows));
    QListView view;
    // Lets the view measure one row and use that size for all 10000.
    view.setUniformItemSizes(true);
    view.setModel(&m);
    // setItemDelegate does not take ownership; the view frees the delegate because it is given as
    // the parent.
    view.setItemDelegate(new TemplateDelegate(QStringLiteral("list_item_area.xml"), &view));
    view.resize(224, 426);
    view.show();
    // Lays the rows out now, so that the scroll range is known before the jump to the bottom.
    view.doItemsLayout();
    view.scrollToBottom();
    QApplication::processEvents();
    EXPECT_EQ(m.rowCount(), 10000);
    EXPECT_EQ(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
    // At the bottom, row 9999 must be in sight and row 0 out of it, so the view really moved.
    EXPECT_TRUE(view.viewport()->rect().intersects(view.visualRect(m.index(9999, 0))));
    EXPECT_FALSE(view.viewport()->rect().intersects(view.visualRect(m.index(0, 0))));
    // No widget per row: the view has no more children than before filling.
    EXPECT_LT(view.findChildren<QWidget*>().size(), 20);
}

// Item templates are read when a row is first measured or drawn, once for all delegates of
// one template: the main window sets up eight list delegates, most for pages nobody has
// opened yet, and three of them share one template.
TEST(TemplateDelegateTest, TemplateIsReadWhenFirstNeededAndOnceForItsDelegates)
{
    // Static because a message handler is a plain function pointer: the lambda below can capture
    // nothing. The reset after it keeps a repeated run of the test from starting with an old
    // count.
    static int missingReads = 0;  // "layout missing:" warnings for the absent template
    missingReads = 0;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            if (text.startsWith(QLatin1String("layout missing:")) && text.contains(QLatin1String("no_such_template.xml")))
                ++missingReads;
        });
    {
        TemplateDelegate a(QStringLiteral("no_such_template.xml"));
        TemplateDelegate b(QStringLiteral("no_such_template.xml"));
        // Making the delegates reads nothing yet.
        EXPECT_EQ(missingReads, 0);
        const QStyleOptionViewItem option;
        EXPECT_EQ(a.sizeHint(option, QModelIndex()).height(), 30);  // plain rows without a template
        // The failed read is shared as well: b asks for the same absent template, and the count
        // stays at 1.
        EXPECT_FALSE(b.hasTemplate());
        EXPECT_EQ(missingReads, 1);
    }
    // Put back before the real template is used, so that messages go their usual way again.
    qInstallMessageHandler(previous);
    TemplateDelegate c(QStringLiteral("list_item_area.xml"));
    TemplateDelegate d(QStringLiteral("list_item_area.xml"));
    EXPECT_TRUE(c.hasTemplate());
    EXPECT_EQ(d.templateSize(), c.templateSize());
    EXPECT_NE(c.templateSize(), QSize(200, 30));
}

}  // namespace
}  // namespace norvela::ui
