/*
 * Brings an installed program folder to the version an update manifest announces. runUpdate takes
 * the update lock, recovers from an interrupted earlier update, then checks the manifest's fields,
 * version order and signature before anything is downloaded. A folder with the package marker goes
 * to runPackageUpdate, which hands a .deb to the system's installer; otherwise the archive is
 * unpacked in the work folder and its files are swapped in. Both ways share downloadAndCheck and
 * end the running client after the package has passed its checks. From the download on, failures
 * are also posted to the service, not just returned.
 */
#include "updater/update_job.h"

#include "common/update_signature.h"
#include "platform/file_replace.h"
#include "platform/process_list.h"
#include "platform/process_runner.h"
#include "updater/program_replace.h"

#include <curl/curl.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace norvela::updater {
namespace {

// Returns lower-case hex, or an empty string if libsodium can't start or the file can't be opened.
// In those two cases *size isn't written, so the caller has to initialise it.
std::string fileSha256(const fs::path& file, std::uint64_t* size) {
    if (sodium_init() < 0) return {};
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<char> buf(1 << 16);
    *size = 0;
    // The last read usually comes up short and sets the stream's fail bit, yet gcount() still
    // gives its bytes. A file of 100000 bytes is hashed as 65536 and then 34464; one of exactly
    // 65536 ends with a harmless update of length 0.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        *size += n;
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buf.data()), n);
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// Upper case is refused because the digest is later compared as text with the lower-case output of
// fileSha256. The length counts digits: 64 for a 32-byte hash, 128 for a 64-byte signature.
bool isLowerHex(const std::string& s, std::size_t length) {
    if (s.size() != length) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// "scheme://host[:port]" of an address, for the report endpoint beside the download.
std::string originOf(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    // Starting 3 characters on skips the slashes of "://" itself, so the first one found begins
    // the path. An address without a path is returned whole.
    const auto path = url.find('/', scheme + 3);
    return path == std::string::npos ? url : url.substr(0, path);
}

// Tries a real write, since permission bits don't tell about a read-only mount or a full disk. The
// work folder it creates is left in place, and runUpdate then downloads into it.
bool folderWritable(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return false;
    const fs::path probe = folder / kWorkFolderName / ".probe";
    fs::create_directories(probe.parent_path(), ec);
    if (ec) return false;
    std::ofstream out(probe);
    const bool ok = out && (out << "x") && (out.close(), true);
    fs::remove(probe, ec);
    return ok;
}

// Makes a failed outcome from two texts: message is meant for the user, detail for the log. It
// neither cleans up nor reports to the service; the fail lambdas add that before they call it.
UpdateOutcome refuse(const LogFn& log, std::string message, std::string detail) {
    if (log) log("refused: " + detail);
    return {false, std::move(message), std::move(detail)};
}

}  // namespace

// Gives the client waitMs to end by itself, then kills what still runs. The result counts
// successful kills, so 0 means that no client had to be killed or that no kill succeeded.
int endClientOf(const std::string& programFolder, const std::string& clientProgram, int waitMs) {
    std::error_code ec;
    // Both sides of the comparison below are made canonical, so an installation reached through a
    // symbolic link still matches. The weak form also accepts a path that doesn't exist.
    const fs::path clientPath = fs::weakly_canonical(fs::path(programFolder) / clientProgram, ec);
    const std::string image = platform::programFileName(clientProgram);
    auto running = [&] {
        std::vector<std::uint32_t> pids;
        for (const auto& p : platform::processSnapshot()) {
            if (p.exeName != image) continue;
            // Same image name is not enough: another installation or a test elsewhere runs
            // the same name, and only the copy that is about to be replaced must end.
            const std::string exe = platform::processExePath(p.pid);
            std::error_code e;
            // A process whose path can't be read counts as a stranger and is left running.
            if (!exe.empty() && fs::weakly_canonical(exe, e) == clientPath) pids.push_back(p.pid);
        }
        return pids;
    };
    // The steady clock keeps the wait right when the system time is changed. With waitMs 0 the
    // loop doesn't sleep at all and the kill follows at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!running().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int ended = 0;
    // The list is taken afresh, so a client that ended just before the deadline isn't in it and
    // its old pid isn't used.
    for (std::uint32_t pid : running())
        if (platform::killProcess(pid)) ++ended;
    // Give the system a moment to release the ended program's files.
    for (int i = 0; i < 50 && !running().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop above waits at most 50 times 100 ms, about 5 seconds, and then gives up without an
    // error.
    return ended;
}

// Best effort: the outcome of the post is logged but not returned, so it can't change the result
// of an update. The call blocks, for up to 5 seconds by its timeout.
void reportInstallResult(const std::string& url, const std::string& fromVersion, const std::string& toVersion,
                         bool ok, const std::string& detail, const LogFn& log) {
    if (url.empty()) return;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return;
    CURL* c = curl.get();
    // Escaping keeps the form fields apart: an "&" inside an error text becomes %26 instead of
    // starting a new field. If curl can't escape the text, the field is sent empty.
    auto escaped = [&](const std::string& text) {
        char* e = curl_easy_escape(c, text.c_str(), static_cast<int>(text.size()));
        std::string out = e ? e : "";
        curl_free(e);
        return out;
    };
    // The detail is cut to 500 bytes before escaping, so the cut can't fall inside a %XX sequence.
    // Escaped, it may grow to 1500 bytes.
    const std::string body = "from_version=" + escaped(fromVersion) + "&to_version=" + escaped(toVersion) +
                             "&result=" + (ok ? "ok" : "failed") + "&detail=" + escaped(detail.substr(0, 500));
    std::string reply;
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which would disturb other threads of the
    // process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 5L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    // The plus sign turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        auto* r = static_cast<std::string*>(u);
        // Keeps at most 4096 bytes of the reply but still claims the whole block, because curl
        // aborts a transfer when the callback returns less than it was given. With 4000 bytes held
        // and 200 arriving, 96 are kept and 200 returned.
        if (r->size() < 4096) r->append(d, std::min(s * n, 4096 - r->size()));
        return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    const CURLcode code = curl_easy_perform(c);
    if (log) log(code == CURLE_OK ? "install result reported: " + reply : std::string("install report failed: ") + errorText);
}

namespace {

// Downloads the announced package and checks its size and SHA-256; the refusal, if any.
template <typename Say, typename Fail>
std::optional<UpdateOutcome> downloadAndCheck(const UpdateManifest& m, const fs::path& package,
                                              const DownloadSettings& settings, Say& say, Fail& fail,
                                              const LogFn& log, const std::atomic<bool>* cancel) {
    // The download fills the range from 1 to 70 percent: 500 of 1000 bytes give 1 + 34 = 35. The
    // division relies on runUpdate having refused a size of 0.
    const DownloadResult got = downloadToFile(
        m.downloadUrl, package.string(), settings,
        [&](std::uint64_t bytes) { say(1 + static_cast<int>(bytes * 69 / m.size), "正在下载更新包"); }, cancel);
    if (!got.ok) {
        if (log) log("download failed: " + got.error);
        // An answer beyond the size limit is shown as a wrong package size, not as a network
        // failure, because trying again wouldn't help against the same file.
        if (got.tooLarge) return fail("更新包大小与公布的不符，已停止更新", got.error);
        return fail("下载更新包失败：" + got.error, "download failed: " + got.error);
    }
    say(70, "正在校验更新包");
    std::uint64_t size = 0;
    // Hashes the file as it lies on disk, not the bytes as they arrived. If it can't be opened,
    // size stays 0 and the size check below refuses it.
    const std::string sha = fileSha256(package, &size);
    if (size != m.size) {
        // Say what answered: a page of a portal, a redirect that was not followed or a cut
        // transfer look alike by their size only.
        std::string detail = "received " + std::to_string(size) + " of " + std::to_string(m.size) +
                             " announced bytes: HTTP " + std::to_string(got.httpStatus) + " from " + got.finalUrl;
        if (!got.contentType.empty()) detail += " (" + got.contentType + ")";
        if (got.redirects > 0) detail += " after " + std::to_string(got.redirects) + " redirect(s)";
        return fail("更新包大小与公布的不符(收到 " + std::to_string(size) + " 字节，应为 " + std::to_string(m.size) +
                        " 字节)，已停止更新",
                    detail);
    }
    // The expected hash is part of the signed text that runUpdate has verified, so a match ties
    // these bytes to the signature.
    if (sha != m.sha256) return fail("更新包校验失败(SHA-256 不符)，已停止更新", "sha256 " + sha + " does not match");
    return std::nullopt;
}

// The system-wide installation: the same checks, then the system's package installer does
// the replacing (it owns those files); the program folder is never written here.
UpdateOutcome runPackageUpdate(const UpdateJob& job, const std::string& current, const ProgressFn& progress,
                               const LogFn& log, const std::atomic<bool>* cancel) {
    const UpdateManifest& m = job.manifest;
    auto say = [&](int percent, const std::string& stage) {
        if (progress) progress(percent, stage);
    };
    // Uses refuse because there is nothing to clean up yet: without a user folder there isn't even
    // a place for the download.
    if (job.userWorkFolder.empty() || job.packageInstaller.empty())
        return refuse(log, "无法写入安装目录：" + job.programFolder, "no user folder for a package update");
    const fs::path work = fs::path(job.userWorkFolder) / kWorkFolderName;
    std::error_code ec;
    // Clears what an earlier run left. An error here is overwritten by the next call, so what
    // counts is whether the folder exists afterwards.
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    if (ec) return refuse(log, "无法写入临时目录：" + work.string(), "cannot create " + work.string());
    const std::string reportUrl = job.reportUrl.empty() ? originOf(m.downloadUrl) + "/hang/newpc/update_report"
                                                        : job.reportUrl;
    // From here on a failure removes the download and is reported. The report comes before the
    // return because refuse moves the texts away.
    auto fail = [&](std::string message, std::string detail) {
        std::error_code e;
        fs::remove_all(work, e);
        reportInstallResult(reportUrl, current, m.version, false, detail, log);
        return refuse(log, std::move(message), std::move(detail));
    };
    say(1, "正在下载更新包");
    const fs::path package = work / ("norvela-" + m.version + ".deb");
    DownloadSettings settings = job.download;
    settings.maxBytes = m.size;
    if (auto refused = downloadAndCheck(m, package, settings, say, fail, log, cancel)) return *refused;
    {
        std::ifstream in(package, std::ios::binary);
        // A .deb is an ar archive whose first member is named debian-binary. A file shorter than
        // these 21 bytes leaves zeros in head and doesn't match. The test comes before the client
        // is ended, so a package of the wrong kind doesn't interrupt the user.
        static constexpr std::string_view kDebHead = "!<arch>\ndebian-binary";
        char head[kDebHead.size()] = {};
        in.read(head, static_cast<std::streamsize>(sizeof head));
        if (std::string_view(head, sizeof head) != kDebHead)
            return fail("更新包不是系统安装包，已停止更新", "a package-managed installation needs a .deb");
    }
    say(80, "正在结束正在运行的客户端");
    endClientOf(job.programFolder, job.clientProgram, job.clientWaitMs);
    say(85, "正在通过系统安装程序安装");
    std::vector<std::string> command = job.packageInstaller;
    // The path goes in as an argument of its own, after the installer's own words.
    command.push_back(package.string());
    // Waits for the installer to exit, so the .deb must stay in the work folder until then.
    // runUpdate's lock is still held meanwhile.
    const int code = platform::runHiddenAndWait(command);
    if (code != 0)
        return fail("系统安装程序未能安装更新包(退出码 " + std::to_string(code) + ")，原版本保持不变",
                    "package installer exited with " + std::to_string(code));
    fs::remove_all(work, ec);
    say(100, "更新完成");
    if (log) log("package installer installed version " + m.version + " over " + current);
    reportInstallResult(reportUrl, current, m.version, true, "installed through the package installer", log);
    return {true, "已更新到版本 " + m.version, "installed"};
}

}  // namespace

// The order of the steps matters: lock, recovery, manifest checks, download, unpacking, ending the
// client, swap. Refusals before the download are returned and logged but not posted to the
// service.
UpdateOutcome runUpdate(const UpdateJob& job, const ProgressFn& progress, const LogFn& log,
                        const std::atomic<bool>* cancel) {
    const UpdateManifest& m = job.manifest;
    const fs::path program(job.programFolder);
    const fs::path work = program / kWorkFolderName;
    auto say = [&](int percent, const std::string& stage) {
        if (progress) progress(percent, stage);
    };

    say(0, "正在检查更新信息");
    // Held until the job ends: a second updater must not take away this one's download or
    // staging, and a client starting meanwhile must not roll back this one's swap.
    platform::ExclusiveFileLock lock;
    switch (lockUpdates(lock, job.programFolder, job.userWorkFolder)) {
    case platform::ExclusiveFileLock::Result::Acquired:
        break;
    case platform::ExclusiveFileLock::Result::Busy:
        return refuse(log, "另一个更新程序正在更新此目录，请等它结束后再试", "another updater holds the update lock");
    case platform::ExclusiveFileLock::Result::Failed:
        return refuse(log, "无法写入安装目录：" + job.programFolder, "cannot create the update lock");
    }
    // Must run under the lock and before the version is read, since a roll-back can change the
    // installed files. On failure the work folder is kept on purpose: its "old" folder holds the
    // original program files.
    if (recoverInterruptedUpdate(job.programFolder) == Recovery::Failed)
        return refuse(log,
                      "上次更新未能完成，且更新记录无法读取。原程序文件保存在 " + (work / "old").string() +
                          "，请检查后删除 " + work.string() + " 再更新",
                      "the journal of an earlier update cannot be read or rolled back; " + work.string() + " kept");
    const std::string current = installedVersion(job.programFolder);
    // A size of 0 is refused here also because the progress sums for download and unpacking divide
    // by it.
    if (m.downloadUrl.empty() || m.version.empty() || m.size == 0 || !isLowerHex(m.sha256, 64) ||
        !isLowerHex(m.signature, 128))
        return refuse(log, "更新信息不完整，无法验证更新包", "update.ini lacks the download address, version, size, sha256 or signature");
    // The signature covers the version, so checking the order here and the signature below
    // refuses a replayed older package.
    const auto order = compareVersions(m.version, current);
    // An empty order, meaning the versions couldn't be compared, is refused like an older one.
    // Equal versions are refused too: 1.1.0 installs over 1.0.0 but not over 1.1.0.
    if (!order || *order <= 0)
        return refuse(log, "更新包版本(" + m.version + ")不高于当前版本(" + current + ")，已停止更新",
                      "offered version " + m.version + " is not newer than installed " + current);
    if (job.publicKey.empty())
        return refuse(log, "此版本未配置更新签名密钥，无法安装更新",
                      "this build trusts no update key (NORVELA_UPDATE_PUBLIC_KEY was not set)");
    // The download address isn't in the signed text. It may therefore change freely, as whatever
    // it delivers must still match the signed size and hash.
    if (!verifyUpdateSignature(updateSignedText(m.version, m.size, m.sha256), m.signature, job.publicKey))
        return refuse(log, "更新包签名无效，已停止更新", "the signature does not verify under the built-in key");
    std::error_code markerError;
    // Comes after the signature check, so both ways of installing depend on it, and before the
    // write test, because a package-managed folder needn't be writable for this user. If the
    // marker can't be examined, the ordinary way is taken.
    if (fs::exists(program / kPackageMarker, markerError)) return runPackageUpdate(job, current, progress, log, cancel);
    if (!folderWritable(program))
        return refuse(log, "无法写入安装目录：" + job.programFolder, "the program folder is not writable");

    const std::string reportUrl = job.reportUrl.empty() ? originOf(m.downloadUrl) + "/hang/newpc/update_report"
                                                        : job.reportUrl;
    // Meant for the time before the swap. Once replaceProgramFiles has begun, the work folder may
    // hold the journal and the old files, and deleting it would destroy what a roll-back needs.
    auto fail = [&](std::string message, std::string detail) {
        std::error_code ec;
        fs::remove_all(work, ec);  // nothing of the program was touched yet
        reportInstallResult(reportUrl, current, m.version, false, detail, log);
        return refuse(log, std::move(message), std::move(detail));
    };

    say(1, "正在下载更新包");
    const fs::path package = work / "package.part";
    DownloadSettings settings = job.download;
    // The signed size caps the transfer, so an endless answer can't fill the disk.
    settings.maxBytes = m.size;
    if (log) log("downloading " + m.downloadUrl + " (" + std::to_string(m.size) + " bytes)");
    if (auto refused = downloadAndCheck(m, package, settings, say, fail, log, cancel)) return *refused;

    say(75, "正在解压更新包");
    const fs::path staging = work / "staging";
    const UnpackResult unpacked = unpackPackage(package.string(), staging.string(), [&](std::uint64_t bytes) {
        // The unpacked size isn't known beforehand, so four times the package size stands for 15
        // percent. A 10 MB package with 20 MB unpacked shows 75 + 7 = 82; beyond 40 MB the display
        // stays at 90.
        say(75 + static_cast<int>(std::min<std::uint64_t>(bytes, m.size * 4) * 15 / (m.size * 4)), "正在解压更新包");
    });
    if (!unpacked.ok) return fail("更新包无法解压：" + unpacked.error, unpacked.error);
    // Only a program folder is installed: anything else (a folder of documents, another
    // program) would leave the old client in place under a new version number.
    std::string shapeError;
    const std::string top = programTopIn(staging.string(), ProgramShape{job.clientProgram}, &shapeError);
    if (top.empty()) return fail("更新包不是完整的程序包，已停止更新", shapeError);
    // The installed version is the signed one, whatever the package says of itself.
    std::vector<std::string> entries = programEntriesOf(top);
    // Overwrites a version file the package may carry. It is written into the staging folder, so
    // the new version number arrives with the swap and not before the files it describes.
    if (!platform::replaceFileContent((fs::path(top) / kVersionFileName).string(), m.version + "\n"))
        return fail("无法写入安装目录：" + job.programFolder, "cannot write the version file");
    // The entries were listed before the version file was written, so it is missing from them
    // unless the package brought one. Without this the swap would leave the old number in place;
    // the search avoids a double entry.
    if (std::find(entries.begin(), entries.end(), kVersionFileName) == entries.end())
        entries.push_back(kVersionFileName);

    // The last point at which a cancel is obeyed. After it the client is ended and files are
    // replaced, and stopping halfway would serve nobody.
    if (cancel && cancel->load()) return fail("更新已取消", "cancelled");
    say(90, "正在结束正在运行的客户端");
    // The client can keep running through download and unpacking; it has to be gone before its
    // files are replaced.
    const int ended = endClientOf(job.programFolder, job.clientProgram, job.clientWaitMs);
    if (ended > 0 && log) log("ended " + std::to_string(ended) + " running client(s)");

    say(92, "正在替换程序文件");
    std::string error;
    if (!replaceProgramFiles(job.programFolder, top, entries, &error)) {
        if (log) log("replacement failed: " + error);
        // The swap rolled itself back and cleaned up; what is left (a journal whose roll-back
        // failed) stays for the next start to finish.
        reportInstallResult(reportUrl, current, m.version, false, error, log);
        // Calls refuse and not fail, which would delete the work folder.
        return refuse(log, "替换程序文件失败，已恢复原版本：" + error, error);
    }
    say(100, "更新完成");
    if (log) log("installed version " + m.version + " over " + current);
    // The files are already in place, so a service that doesn't answer delays the return but
    // leaves the outcome a success.
    reportInstallResult(reportUrl, current, m.version, true, "installed", log);
    return {true, "已更新到版本 " + m.version, "installed"};
}

}  // namespace norvela::updater
