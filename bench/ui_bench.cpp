// Start-up and idle figures of the client (a benchmark, not a test):
//   ui_bench [idle seconds]
// Starts the development service on 127.0.0.1:18080 (the build's default service), runs
// the client offscreen from a temporary folder with its resource folder beside it,
// measures the time from launch to the start-up loader's end (message 2068, announced by
// the loader's "------- time" line on the debug output), then the client's CPU use and
// resident memory after it has been idle for the given time (default 60 s).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace {

struct ProcStat {
    double cpuSeconds = 0;
    long rssKb = 0;
};

ProcStat readStat(qint64 pid)
{
    ProcStat s;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (f.size() > 13) s.cpuSeconds = (f[11].toDouble() + f[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:")) s.rssKb = line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int idleSeconds = argc > 1 ? std::max(1, atoi(argv[1])) : 60;
    const QString bin = QCoreApplication::applicationDirPath();

    QProcess service;
    service.setProgram(bin + QStringLiteral("/norvela-devservice"));
    service.setArguments({QStringLiteral("--port"), QStringLiteral("18080")});
    service.start();
    if (!service.waitForReadyRead(10000)) {
        std::fprintf(stderr, "development service did not start (%s)\n", qPrintable(service.program()));
        return 1;
    }

    QTemporaryDir dir;
    // A hard link (or copy): the program keeps its files in the folder of its real path.
    std::error_code ec;
    std::filesystem::create_hard_link((bin + QStringLiteral("/norvela")).toStdString(),
                                      dir.filePath(QStringLiteral("norvela")).toStdString(), ec);
    if (ec) QFile::copy(bin + QStringLiteral("/norvela"), dir.filePath(QStringLiteral("norvela")));
    QFile::link(bin + QStringLiteral("/tovasker"), dir.filePath(QStringLiteral("tovasker")));
    QFile ini(dir.filePath(QStringLiteral("tovasker.ini")));
    if (ini.open(QIODevice::WriteOnly)) ini.write("firsttime 1\n");
    ini.close();
    QDir().mkpath(dir.filePath(QStringLiteral("run")));
    QFile::setPermissions(dir.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcess client;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
    client.setProcessEnvironment(env);
    client.setWorkingDirectory(dir.path());
    client.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    client.start(dir.filePath(QStringLiteral("norvela")), {});
    QByteArray output;
    qint64 toReady = -1;
    while (clock.elapsed() < 30000 && client.state() != QProcess::NotRunning) {
        client.waitForReadyRead(50);
        output += client.readAll();
        const int at = output.indexOf("------- time");
        if (at >= 0) {
            toReady = clock.elapsed();
            break;
        }
    }
    if (toReady < 0) {
        std::fprintf(stderr, "the client never reached message 2068:\n%s\n", output.constData());
        client.kill();
        service.kill();
        return 1;
    }
    const int at = output.indexOf("------- time");
    const QByteArray loaderLine = output.mid(at, output.indexOf('\n', at) - at);
    std::printf("launch to message 2068: %lld ms (loader itself: %s ms)\n", static_cast<long long>(toReady),
                loaderLine.mid(12).trimmed().constData());

    const ProcStat begin = readStat(client.processId());
    QThread::sleep(static_cast<unsigned long>(idleSeconds));
    client.readAll();
    const ProcStat end = readStat(client.processId());
    std::printf("after %d s idle: CPU %.2f%% of one core over the idle time, resident memory %.1f MB\n", idleSeconds,
                100.0 * (end.cpuSeconds - begin.cpuSeconds) / idleSeconds, end.rssKb / 1024.0);

    client.terminate();
    client.waitForFinished(10000);
    service.terminate();
    service.waitForFinished(5000);
    return 0;
}
