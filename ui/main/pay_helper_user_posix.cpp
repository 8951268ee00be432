// The helper's user on Linux: the client's own, or, for a client run as root, the desktop
// user who invoked it, dropped to in the started process before the helper runs.
#include "ui/main/pay_helper_user.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvela {

namespace {

// A user id as sudo and pkexec write it: decimal digits, not the superuser's.
std::optional<unsigned> parseId(const QByteArray& text)
{
    if (text.isEmpty() || text.size() > 10) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    const unsigned long long value = text.toULongLong();
    if (value == 0 || value >= 0x7fffffffULL) return std::nullopt;
    return static_cast<unsigned>(value);
}

struct Invoker {
    uid_t uid = 0;
    gid_t gid = 0;
    QString name;  // empty when the user has no account entry
    QString home;  // likewise
};

std::optional<Invoker> invokingUser(const QProcessEnvironment& env, QString* why)
{
    Invoker user;
    std::optional<unsigned> uid;
    std::optional<unsigned> gid;
    if (env.contains(QStringLiteral("SUDO_UID"))) {
        uid = parseId(env.value(QStringLiteral("SUDO_UID")).toLatin1());
        if (env.contains(QStringLiteral("SUDO_GID"))) gid = parseId(env.value(QStringLiteral("SUDO_GID")).toLatin1());
        if (!uid) {
            *why = QStringLiteral("SUDO_UID names no ordinary user");
            return std::nullopt;
        }
    } else if (env.contains(QStringLiteral("PKEXEC_UID"))) {
        uid = parseId(env.value(QStringLiteral("PKEXEC_UID")).toLatin1());
        if (!uid) {
            *why = QStringLiteral("PKEXEC_UID names no ordinary user");
            return std::nullopt;
        }
    } else {
        *why = QStringLiteral("the client runs as the superuser and no invoking desktop user is known "
                              "(no SUDO_UID or PKEXEC_UID); web content is not shown as the superuser");
        return std::nullopt;
    }
    user.uid = *uid;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(user.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        user.name = QString::fromLocal8Bit(found->pw_name);
        user.home = QString::fromLocal8Bit(found->pw_dir);
        if (!gid) gid = found->pw_gid;
    }
    if (!gid || *gid == 0) {
        *why = QStringLiteral("no group is known for the invoking user");
        return std::nullopt;
    }
    user.gid = *gid;
    return user;
}

// True when the user can read the file by its permission bits (the groups dropped to are
// the user's primary group alone).
bool readableBy(const QString& path, uid_t uid, gid_t gid)
{
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return false;
    if (st.st_uid == uid) return (st.st_mode & S_IRUSR) != 0;
    if (st.st_gid == gid) return (st.st_mode & S_IRGRP) != 0;
    return (st.st_mode & S_IROTH) != 0;
}

bool privateFolderOf(const QString& path, uid_t uid)
{
    struct stat st{};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & 077) == 0;
}

// A fresh folder of the user's own, for a home the user has none of (or cannot write).
QString makeFolderFor(uid_t uid, gid_t gid)
{
    QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/norvela-payview-XXXXXX"));
    if (!::mkdtemp(pattern.data())) return {};
    if (::chown(pattern.constData(), uid, gid) != 0) {
        ::rmdir(pattern.constData());
        return {};
    }
    return QFile::decodeName(pattern);
}

// Removes everything under the open folder dir, never following a link: each step works
// from the descriptor of the folder above, so a name the helper's user swaps for a link
// meanwhile is removed as the link it has become. The user's own files alone are removed.
void emptyFolder(int dir, uid_t uid, int depth)
{
    DIR* listing = ::fdopendir(::dup(dir));
    if (!listing) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    for (const std::string& name : names) {
        struct stat st{};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != uid) continue;
        if (S_ISDIR(st.st_mode) && depth < 64) {
            const int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;
            emptyFolder(child, uid, depth + 1);
            ::close(child);
            ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        } else if (!S_ISDIR(st.st_mode)) {
            ::unlinkat(dir, name.c_str(), 0);
        }
    }
}

// The folder made for a helper with no usable home, removed with everything in it once the
// helper has ended: it goes with the process object, which outlives the helper (it kills
// and waits for a helper still running when it is deleted).
class MadeFolder : public QObject {
public:
    MadeFolder(QString path, uid_t uid, QObject* owner) : QObject(owner), m_path(std::move(path)), m_uid(uid) {}
    ~MadeFolder() override { removeMadeFolder(m_path, m_uid); }

private:
    QString m_path;
    uid_t m_uid;
};

// The display's authority file, copied for the user when they cannot read where it is:
// the X server is the invoking user's own display, which they may reach anyway.
QString authorityFor(const QString& path, const QString& folder, uid_t uid, gid_t gid)
{
    QFile source(path);
    if (folder.isEmpty() || !source.open(QIODevice::ReadOnly)) return {};
    const QByteArray data = source.read(1 << 20);
    const QString copy = folder + QStringLiteral("/Xauthority");
    const int fd = ::open(QFile::encodeName(copy).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    bool ok = ::fchown(fd, uid, gid) == 0;
    for (qsizetype done = 0; ok && done < data.size();) {
        const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    ::close(fd);
    return ok ? copy : QString();
}

}  // namespace

void removeMadeFolder(const QString& path, unsigned uid)
{
    const QByteArray name = QFile::encodeName(path);
    const int dir = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    struct stat st{};
    const bool theirs = ::fstat(dir, &st) == 0 && st.st_uid == uid;
    if (theirs) emptyFolder(dir, uid, 0);
    ::close(dir);
    if (theirs) ::rmdir(name.constData());
}

bool prepareHelperUser(QProcess& process, QString* error)
{
    if (::geteuid() != 0) return true;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QString why;
    const std::optional<Invoker> user = invokingUser(env, &why);
    if (!user) {
        if (error) *error = why;
        return false;
    }
    const uid_t uid = user->uid;
    const gid_t gid = user->gid;

    QString folder;  // made only when needed, removed with the process object
    auto ownFolder = [&] {
        if (folder.isEmpty()) {
            folder = makeFolderFor(uid, gid);
            if (!folder.isEmpty()) new MadeFolder(folder, uid, &process);
        }
        return folder;
    };
    QString home = user->home;
    if (home.isEmpty() || !QFileInfo(home).isDir() || QFileInfo(home).ownerId() != uid) home = ownFolder();
    if (home.isEmpty()) {
        if (error) *error = QStringLiteral("no folder could be made for the invoking user");
        return false;
    }
    env.insert(QStringLiteral("HOME"), home);
    if (!user->name.isEmpty()) {
        env.insert(QStringLiteral("USER"), user->name);
        env.insert(QStringLiteral("LOGNAME"), user->name);
    }
    const QString runtime = QStringLiteral("/run/user/%1").arg(uid);
    if (privateFolderOf(runtime, uid)) env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    else env.remove(QStringLiteral("XDG_RUNTIME_DIR"));  // root's is not theirs; Qt makes one
    const QString authority = env.value(QStringLiteral("XAUTHORITY"));
    if (!authority.isEmpty() && !readableBy(authority, uid, gid)) {
        const QString copy = authorityFor(authority, ownFolder(), uid, gid);
        if (copy.isEmpty()) env.remove(QStringLiteral("XAUTHORITY"));
        else env.insert(QStringLiteral("XAUTHORITY"), copy);
    }
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(home);
    // Runs in the new process between fork and exec: only calls that are safe there. A
    // step that fails, or a superuser that can be had back, ends it before the helper runs.
    process.setChildProcessModifier([uid, gid] {
        if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::getuid() != uid ||
            ::geteuid() != uid || ::getegid() != gid || ::setuid(0) == 0)
            ::_exit(126);
    });
    return true;
}

}  // namespace norvela
