#include "ui/kit/layout_loader.h"

#include "app/client_state.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QDebug>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QResource>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTableView>
#include <QTextEdit>
#include <QTreeView>
#include <QUiLoader>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <optional>

namespace norvela::ui {

namespace {

QString& folderOverride()
{
    static QString folder;
    return folder;
}

// QUiLoader looks up Designer plugins from the library paths when it is constructed
// and keeps them loaded (the web view's plugin drags in the whole web engine). The
// loader is built with the library paths emptied, and createWidget only makes the
// classes the layouts use, so no plugin is ever needed.
class LayoutBuilder : public QUiLoader {
public:
    explicit LayoutBuilder() : QUiLoader(nullptr) {}

    QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override
    {
        if (m_adopt) {  // the root of a held-back part is its container, made already
            QWidget* w = m_adopt;
            m_adopt = nullptr;
            return w;
        }
        QWidget* w = makeKnown(className, parent);
        if (!w) {
            qWarning().noquote() << "layout uses unknown class" << className << "for" << name << "- using QWidget";
            w = new QWidget(parent);  // owned by parent, or returned to the caller as the root
        }
        w->setObjectName(name);
        if (m_rootFlags) {
            w->setWindowFlags(*m_rootFlags);  // the root comes first, before any child
            m_rootFlags.reset();
        }
        return w;
    }

    void setRootFlags(std::optional<Qt::WindowFlags> flags) { m_rootFlags = flags; }
    void setAdoptedRoot(QWidget* root) { m_adopt = root; }

private:
    static QWidget* makeKnown(const QString& c, QWidget* p)
    {
        // Widgets made here are owned by their parent (or by the caller's unique_ptr).
        if (c == QLatin1String("QWidget")) return new QWidget(p);
        if (c == QLatin1String("QFrame")) return new QFrame(p);
        if (c == QLatin1String("QLabel")) return new QLabel(p);
        if (c == QLatin1String("QPushButton")) return new QPushButton(p);
        if (c == QLatin1String("QRadioButton")) return new QRadioButton(p);
        if (c == QLatin1String("QCheckBox")) return new QCheckBox(p);
        if (c == QLatin1String("QLineEdit")) return new QLineEdit(p);
        if (c == QLatin1String("QTextEdit")) return new QTextEdit(p);
        if (c == QLatin1String("QPlainTextEdit")) return new QPlainTextEdit(p);
        if (c == QLatin1String("QProgressBar")) return new QProgressBar(p);
        if (c == QLatin1String("QListView")) return new QListView(p);
        if (c == QLatin1String("QTreeView")) return new QTreeView(p);
        if (c == QLatin1String("QTableView")) return new QTableView(p);
        if (c == QLatin1String("QStackedWidget")) return new QStackedWidget(p);
        if (c == QLatin1String("QScrollArea")) return new QScrollArea(p);
        if (c == QLatin1String("QDialog")) return new QDialog(p);
        return nullptr;
    }

    std::optional<Qt::WindowFlags> m_rootFlags;
    QWidget* m_adopt = nullptr;
};

// Splits a layout: the text without the children of the containers named in heldBack,
// and for each such container a layout of those children alone (its root stands for the
// container). False when the text is not well formed.
bool splitLayout(const QByteArray& text, const QStringList& heldBack, QByteArray& rest, HeldBackParts::Split& parts)
{
    QXmlStreamReader in(text);
    QXmlStreamWriter out(&rest);
    QString container;       // the held-back container being read
    int containerDepth = 0;  // its element's depth
    int childDepth = 0;      // depth of the held-back child being copied, 0 outside one
    QByteArray* part = nullptr;
    std::unique_ptr<QXmlStreamWriter> partOut;
    int depth = 0;
    while (!in.atEnd()) {
        const auto token = in.readNext();
        if (token == QXmlStreamReader::Invalid) break;
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            const bool widget = in.name() == QLatin1String("widget");
            if (container.isEmpty() && widget && heldBack.contains(in.attributes().value(QLatin1String("name")))) {
                container = in.attributes().value(QLatin1String("name")).toString();
                containerDepth = depth;
                part = &parts.documents[container];
                partOut = std::make_unique<QXmlStreamWriter>(part);
                partOut->writeStartDocument();
                partOut->writeStartElement(QStringLiteral("ui"));
                partOut->writeAttribute(QStringLiteral("version"), QStringLiteral("4.0"));
                partOut->writeStartElement(QStringLiteral("widget"));
                partOut->writeAttribute(QStringLiteral("class"), in.attributes().value(QLatin1String("class")).toString());
                partOut->writeAttribute(QStringLiteral("name"), container);
                out.writeCurrentToken(in);
                continue;
            }
            if (!container.isEmpty() && !childDepth && widget && depth == containerDepth + 1) childDepth = depth;
            if (childDepth && widget) {
                const QString name = in.attributes().value(QLatin1String("name")).toString();
                if (!name.isEmpty()) parts.elements[container] << name;
            }
            (childDepth ? *partOut : out).writeCurrentToken(in);
            continue;
        }
        if (token == QXmlStreamReader::EndElement) {
            if (childDepth) {
                partOut->writeCurrentToken(in);
                if (depth == childDepth) childDepth = 0;
            } else {
                if (!container.isEmpty() && depth == containerDepth) {
                    partOut->writeEndElement();  // widget
                    partOut->writeEndElement();  // ui
                    partOut->writeEndDocument();
                    partOut.reset();
                    container.clear();
                }
                out.writeCurrentToken(in);
            }
            --depth;
            continue;
        }
        if (token == QXmlStreamReader::StartDocument || token == QXmlStreamReader::EndDocument) {
            out.writeCurrentToken(in);
            continue;
        }
        (childDepth ? *partOut : out).writeCurrentToken(in);
    }
    return !in.hasError();
}

LayoutBuilder& builder()
{
    static LayoutBuilder* instance = [] {
        const QStringList saved = QCoreApplication::libraryPaths();
        QCoreApplication::setLibraryPaths({});
        auto* b = new LayoutBuilder();  // process-wide, lives until exit
        b->clearPluginPaths();
        QCoreApplication::setLibraryPaths(saved);
        return b;
    }();
    return *instance;
}

}  // namespace

QString resourceFolder()
{
    if (!folderOverride().isEmpty()) return folderOverride();
    QString dir = QString::fromStdString(ClientState::instance().programDir);
    if (dir.isEmpty()) dir = QCoreApplication::applicationDirPath();
    return QDir(dir).filePath(QStringLiteral("tovasker"));
}

void setResourceFolder(const QString& folder)
{
    folderOverride() = folder;
}

namespace {

// The client's own copy of Noto Sans CJK SC (the characters GB2312 encodes, in the two
// weights the look uses) comes first: the system's collection costs about 1 MB of heap and
// 5 MB of touched file pages for each weight drawn. The system's face draws what the copy
// lacks, and everything when the copy is missing.
QStringList textFamilies()
{
    QStringList families;
    const QDir fonts(QDir(resourceFolder()).filePath(QStringLiteral("fonts")));
    for (const char* file : {"NorvelaNotoSansSC-Regular.otf", "NorvelaNotoSansSC-Bold.otf"}) {
        const QString path = fonts.filePath(QString::fromLatin1(file));
        if (!QFileInfo::exists(path)) continue;
        const int id = QFontDatabase::addApplicationFont(path);
        if (id < 0) {
            qWarning().noquote() << "font unreadable:" << path;
            continue;
        }
        for (const QString& family : QFontDatabase::applicationFontFamilies(id))
            if (!families.contains(family)) families << family;
    }
    families << QStringLiteral("Noto Sans CJK SC");
    return families;
}

}  // namespace

bool loadResourceBundle()
{
    static bool loaded = false;
    if (loaded) return true;
    const QString bundle = QDir(resourceFolder()).filePath(QStringLiteral("resource.res"));
    if (!QResource::registerResource(bundle, QStringLiteral("/tovasker"))) {
        qWarning().noquote() << "resource bundle missing:" << bundle;
        return false;
    }
    loaded = true;
    QFont font;
    font.setFamilies(textFamilies());
    font.setPixelSize(13);
    font.setStyleStrategy(QFont::PreferAntialias);
    QApplication::setFont(font);
    QFile qss(QStringLiteral(":/tovasker/style/tovasker.qss"));
    if (qss.open(QIODevice::ReadOnly)) {
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
            app->setStyleSheet(QString::fromUtf8(qss.readAll()));
    }
    return true;
}

std::unique_ptr<QWidget> loadLayout(const QString& fileName, QWidget* parent, Qt::WindowFlags rootFlags)
{
    return loadLayout(fileName, parent, rootFlags, {}, nullptr);
}

std::unique_ptr<QWidget> loadLayout(const QString& fileName, QWidget* parent, Qt::WindowFlags rootFlags,
                                    const QStringList& heldBack, HeldBackParts* parts)
{
    QFile file(QDir(resourceFolder()).filePath(fileName));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "layout missing:" << file.fileName();
        return nullptr;
    }
    QByteArray rest;
    HeldBackParts::Split split;
    QBuffer restBuffer(&rest);
    QIODevice* source = &file;
    if (parts && !heldBack.isEmpty()) {
        if (splitLayout(file.readAll(), heldBack, rest, split)) {
            source = &restBuffer;
            restBuffer.open(QIODevice::ReadOnly);
        } else {
            split = {};
            file.seek(0);  // the loader reports what is wrong with it
        }
    }
    if (rootFlags) builder().setRootFlags(rootFlags);
    std::unique_ptr<QWidget> root(builder().load(source, parent));
    builder().setRootFlags(std::nullopt);
    if (!root) {
        qWarning().noquote() << "layout broken:" << file.fileName() << builder().errorString();
        return nullptr;
    }
    if (parts) {
        parts->m_documents = std::move(split.documents);
        parts->m_elements = std::move(split.elements);
        parts->m_built.clear();
    }
    return root;
}

bool HeldBackParts::build(QWidget* container)
{
    if (!container) return false;
    const QString name = container->objectName();
    const auto document = m_documents.constFind(name);
    if (document == m_documents.constEnd() || m_built.contains(name)) return false;
    m_built.insert(name, true);
    QByteArray text = *document;
    m_documents.remove(name);  // its text is not needed again
    const QList<QWidget*> before = container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    QBuffer buffer(&text);
    buffer.open(QIODevice::ReadOnly);
    builder().setAdoptedRoot(container);
    QWidget* root = builder().load(&buffer, container->parentWidget());
    builder().setAdoptedRoot(nullptr);
    if (root != container) {
        qWarning().noquote() << "held-back part broken:" << name << builder().errorString();
        return false;
    }
    // Children made inside a shown container stay hidden until shown; as part of the
    // layout they would have been shown with it.
    if (!container->isHidden()) {
        for (QWidget* child : container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (!before.contains(child) && !child->testAttribute(Qt::WA_WState_ExplicitShowHide)) child->show();
    }
    return true;
}

QString resourcePicture(const QString& name)
{
    return QStringLiteral(":/tovasker/img/") + name;
}

namespace {

// Lays the dialog over the whole of its parent's window: a dimmed picture of the window
// below, and the dialog's own elements on a card with a frame and a soft shadow drawn
// into that picture. A frameless window gets no shadow from the desktop, and without a
// compositor a translucent one shows whatever was on the screen: this looks the same
// everywhere and hides nothing of what lies under it.
void coverParent(QDialog* dialog, QWidget* top)
{
    const QSize cardSize = dialog->size();
    auto* card = new QFrame(dialog);
    card->setObjectName(QStringLiteral("ID_dialogCard"));
    card->setProperty("cls", QStringLiteral("dialogCard"));
    for (QObject* o : dialog->children()) {
        auto* w = qobject_cast<QWidget*>(o);
        if (!w || w == card || w->isWindow()) continue;
        const bool hidden = w->isHidden();
        const QRect g = w->geometry();
        w->setParent(card);
        w->setGeometry(g);
        w->setVisible(!hidden);
    }
    const QSize area = top->size();
    const QRect cardRect(QPoint((area.width() - cardSize.width()) / 2, (area.height() - cardSize.height()) / 2),
                         cardSize);

    QPixmap back = top->grab();
    {
        QPainter p(&back);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(QRect(QPoint(0, 0), back.deviceIndependentSize().toSize()), QColor(12, 16, 24, 110));
        p.setPen(Qt::NoPen);
        constexpr int kSpread = 18;
        for (int i = kSpread; i >= 1; --i) {
            p.setBrush(QColor(0, 0, 0, 5));
            p.drawRoundedRect(QRectF(cardRect.adjusted(-i, -i + 6, i, i + 6)), 14 + i, 14 + i);
        }
    }
    auto* backdrop = new QLabel(dialog);
    backdrop->setObjectName(QStringLiteral("ID_dialogBackdrop"));
    backdrop->setPixmap(back);
    backdrop->setGeometry(QRect(QPoint(0, 0), area));
    backdrop->lower();

    dialog->setMinimumSize(0, 0);
    dialog->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    dialog->setFixedSize(area);
    dialog->move(top->mapToGlobal(QPoint(0, 0)));
    card->setGeometry(cardRect);
    card->show();
    card->raise();
}

}  // namespace

void execCentred(QDialog* dialog, QWidget* parent, const std::function<void(QDialog*)>& onShown)
{
    QWidget* top = parent ? parent->window() : nullptr;
    if (top && top->isVisible()) {
        coverParent(dialog, top);
    } else if (parent) {
        const QRect p(parent->mapToGlobal(QPoint(0, 0)), parent->size());
        dialog->move(p.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
    }
    if (onShown) QTimer::singleShot(0, dialog, [dialog, onShown] { onShown(dialog); });
    dialog->exec();
}

}  // namespace norvela::ui
