// Figures of the line page and the program page with big lists (a benchmark, not a test):
//   pages_bench [repetitions]
// Builds the main window offscreen without its start-up loader or a service, fills the line
// catalogue with 10,000 lines per kind and the program catalogue with 2,000 programs, and
// prints the median time of: rebuilding the three region lists with every line listed,
// switching the kind with 10,000 committed lines, building a catalogue list, and one
// search keystroke. Nothing is painted while it measures.
#include "app/client_state.h"
#include "common/text_codec.h"
#include "engine/app_catalogue.h"
#include "engine/line_catalogue.h"
#include "ui/kit/layout_loader.h"
#include "ui/main/login_dlg.h"

#include <QApplication>
#include <QElapsedTimer>

#include <json/reader.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace norvela;

namespace {

// 50 provinces x 20 cities x 10 lines.
Json::Value bigLineList()
{
    Json::Value reply;
    reply["ret"] = 0;
    int id = 1;
    for (int p = 0; p < 50; ++p) {
        Json::Value province;
        province["province"] = "省份" + std::to_string(p);
        for (int c = 0; c < 20; ++c) {
            Json::Value city;
            city["city"] = "城市" + std::to_string(p) + "-" + std::to_string(c);
            for (int l = 0; l < 10; ++l, ++id) {
                Json::Value line;
                line["id"] = id;
                line["region_id"] = p;
                line["city_id"] = c;
                line["region"] = province["province"];
                line["ip"] = "127.0." + std::to_string(10 + id / 254) + "." + std::to_string(id % 254 + 1);
                line["city"] = city["city"];
                line["port"] = "1080";
                line["app_port"] = "1081";
                line["isp"] = "电信";
                city["data"].append(line);
            }
            province["data"].append(city);
        }
        reply["ret_data"].append(province);
    }
    return reply;
}

std::string bigCatalogue()
{
    std::string out = R"({"ret":0,"ret_data":{)";
    for (int g = 0; g < 20; ++g) {
        if (g) out += ',';
        out += "\"分组" + std::to_string(g) + "\":[";
        for (int i = 0; i < 100; ++i) {
            if (i) out += ',';
            const std::string n = std::to_string(g * 100 + i);
            out += R"({"name":"游戏)" + n + R"(","type":1,"true_name":["g)" + n + R"(.exe"],"exe_name":["g)" + n + R"(.exe"]})";
        }
        out += ']';
    }
    return out + "}}";
}

double medianMs(int reps, const std::function<void()>& f)
{
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        times.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    ui::setResourceFolder(QCoreApplication::applicationDirPath() + QStringLiteral("/tovasker"));
    CLoginDlg dlg;
    if (!dlg.createWindow()) {
        std::fprintf(stderr, "main window layout did not load\n");
        return 1;
    }

    auto& lines = LineCatalogue::instance();
    const Json::Value list = bigLineList();
    for (int type : {GameLines, TimeLines}) {
        lines.loadLineList(type, list);
        lines.setCurrentType(type);
        lines.toggleProvince(allEntryName(), true);
        lines.toggleCity(allEntryName(), true);
        lines.toggleLine(-1, true);
        lines.commit();
    }
    // Pages are made when first shown: the line page's lists exist from here on.
    dlg.showPage(3);
    ClientState::instance().lineType = GameLines;
    dlg.linePage().switchLineType(GameLines, true);
    std::printf("line rows listed: %d\n", dlg.linePage().lines().topCount());
    std::printf("rebuild the three lists (10,000 lines): %.2f ms\n", medianMs(reps, [&] { dlg.linePage().rebuild(); }));
    int next = TimeLines;
    std::printf("switch the kind (10,000 committed lines): %.2f ms\n", medianMs(reps, [&] {
                    dlg.linePage().switchLineType(next, false);
                    next = next == TimeLines ? GameLines : TimeLines;
                }));

    dlg.showPage(2);
    auto& st = ClientState::instance();
    const std::string catalogue = bigCatalogue();
    std::printf("build a catalogue of 2,000 programs (parse + list): %.2f ms\n", medianMs(reps, [&] {
                    st.appCatalogue = *parseAppCatalogue(catalogue);
                    dlg.programPage().buildAppList(Games);
                }));
    std::printf("one search keystroke in it: %.2f ms\n",
                medianMs(reps, [&] { dlg.programPage().searchApps(Games, QStringLiteral("游戏12")); }));
    std::printf("emptying the search box: %.2f ms\n", medianMs(reps, [&] { dlg.programPage().resetAppSearch(Games); }));
    return 0;
}
