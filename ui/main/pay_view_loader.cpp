#include "ui/main/pay_view.h"

#include <QCoreApplication>
#include <QLibrary>

#include <atomic>

namespace norvela {

namespace {
std::atomic<bool> g_loaded{false};
}

QString defaultPayViewLibrary()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/norvela_payview");
}

PayViewFactory loadPayViewFactory(const QString& library, QString* error)
{
    // Never unloaded: the QLibrary goes, the loaded library stays (unloading the web
    // engine while its threads and helper processes run would crash the program).
    QLibrary lib(library);
    if (!lib.load()) {
        if (error) *error = lib.errorString();
        return nullptr;
    }
    auto factory = reinterpret_cast<PayViewFactory>(lib.resolve(kPayViewFactoryName));
    if (!factory) {
        if (error) *error = lib.errorString();
        return nullptr;
    }
    g_loaded = true;
    return factory;
}

bool payViewLibraryLoaded()
{
    return g_loaded;
}

}  // namespace norvela
