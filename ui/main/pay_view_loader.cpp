#include "ui/main/pay_view.h"

#include <QCoreApplication>
#include <QLibrary>
#include <QOpenGLContext>

#include <atomic>

// Qt's own setter of the global share context (exported by QtGui; the web engine itself
// uses it the same way when it is linked into the program).
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace norvela {

namespace {

std::atomic<bool> g_loaded{false};

// The web engine hands its pictures to Qt through an OpenGL context every Qt context
// shares with. Qt makes that context at start only when asked before the application
// exists, which would load the GL driver into every run of the client; loading the pay
// view makes it instead, on the window's thread, before the web engine starts.
void ensureGlobalShareContext()
{
    if (QOpenGLContext::globalShareContext()) return;
    auto* context = new QOpenGLContext(QCoreApplication::instance());
    context->create();  // without OpenGL the web engine draws in software
    qt_gl_set_global_share_context(context);
}

}  // namespace

QString defaultPayViewLibrary()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/norvela_payview");
}

PayViewFactory loadPayViewFactory(const QString& library, QString* error)
{
    // Never unloaded: the QLibrary goes, the loaded library stays (unloading the web
    // engine while its threads and helper processes run would crash the program).
    QLibrary lib(library);
    ensureGlobalShareContext();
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
