// Run-time layouts: the Designer files and the resource bundle of the resource folder
// "tovasker" beside the program. Loading a layout never loads Designer plugins, so a
// window costs only the widgets it shows.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

class QDialog;

namespace norvela::ui {

// The resource folder: "tovasker" inside the program folder, or the folder given by
// setResourceFolder (tests and tools).
QString resourceFolder();
void setResourceFolder(const QString& folder);

// Registers "resource.res" of the resource folder (pictures and the style sheet)
// under the resource root and applies its style sheet and the interface font to the
// application. Returns false when the bundle is missing; the program then runs
// unskinned. Repeated calls do nothing.
bool loadResourceBundle();

// Loads fileName from the resource folder with parent as the Qt parent (and the
// window's owner for top-level layouts). nullptr when the file is missing or broken.
// rootFlags, when given, are the root's window flags from its creation on: setting them
// on a finished window re-parents it and polishes every one of its widgets again.
std::unique_ptr<QWidget> loadLayout(const QString& fileName, QWidget* parent = nullptr,
                                    Qt::WindowFlags rootFlags = {});

// The contents of some containers of a layout, held back when it loads: each such
// container is made empty, and the widgets inside it are made by build() the first time
// they are needed (a page nobody opens costs neither its widgets nor their styling).
class HeldBackParts {
public:
    // The containers held back, and the element ids inside each.
    QStringList containers() const { return m_documents.keys(); }
    QStringList elementsOf(const QString& container) const { return m_elements.value(container); }
    bool isBuilt(const QString& container) const { return m_built.contains(container); }
    // True while container's contents wait to be built.
    bool isHeldBack(const QString& container) const { return m_documents.contains(container); }

    // Makes the held-back widgets inside container (the loaded widget of that name) as the
    // layout describes them, once; children of a container already shown are shown. False
    // when there is nothing held back for it or the text does not load.
    bool build(QWidget* container);

    struct Split {
        QHash<QString, QByteArray> documents;
        QHash<QString, QStringList> elements;
    };

private:
    friend std::unique_ptr<QWidget> loadLayout(const QString&, QWidget*, Qt::WindowFlags, const QStringList&,
                                               HeldBackParts*);
    QHash<QString, QByteArray> m_documents;  // container -> a layout of its children alone
    QHash<QString, QStringList> m_elements;
    QHash<QString, bool> m_built;
};

// loadLayout with the children of the containers named in heldBack left out; parts then
// holds them until each is built.
std::unique_ptr<QWidget> loadLayout(const QString& fileName, QWidget* parent, Qt::WindowFlags rootFlags,
                                    const QStringList& heldBack, HeldBackParts* parts);

// The file name of a picture in the resource bundle (":/tovasker/img/<name>").
QString resourcePicture(const QString& name);

// Shows a dialog over its parent: over a shown parent's window the dialog covers that
// window with a dimmed picture of it and shows its elements centred on a framed card
// (object "ID_dialogCard") with a shadow; otherwise it is centred over the parent. Calls
// onShown once its modal loop runs, and runs that loop on this thread until it ends.
void execCentred(QDialog* dialog, QWidget* parent, const std::function<void(QDialog*)>& onShown);

}  // namespace norvela::ui
