/*
 * Builds a bubblewrap command line from the state that a Sandbox's setters collect, then runs a
 * program through it and gathers what it left: standard output and error through pipes, syslog
 * datagrams through a socket bound at /dev/log, the successive contents of one watched file, and
 * bubblewrap's JSON exit status. Host-side tmpfs and loop mounts are made at once and recorded in
 * mounts_, loop devices in loopDevices_, and both are undone in reverse order by the destructor
 * unless Keep was called. Binds, environment and traps only take effect at the next Run, which
 * reads them but changes none. StopRuns and Run share two lock-free atomics so that a signal
 * handler can end the run under way.
 */
#include "sandbox.h"

#include "sim_flash.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace sandbox {
namespace {

// Directories of the sandbox that are per-test host directories bound read-write.
constexpr const char *kOwnDirs[] = {"/tmp", "/etc.defaults", "/etc", "/var/log", "/volume1", "/sim", "/run",
                                    "/usr/quor", "/harness", "/var/run", "/var/packages", "/var/lib"};

// Dynamically linked programs (the tests) look users up in the sandbox's own files only; the
// static programs read "/etc/passwd" and "/etc/group" themselves and use no NSS at all.
constexpr const char *kNsswitch = "passwd: files\ngroup: files\nshadow: files\nhosts: files\n";

// Reads errno when it builds the message, so it must be called right after the failing call,
// before anything else can change errno.
void Fail(const std::string &what) { throw std::runtime_error("sandbox: " + what + ": " + strerror(errno)); }

void CopyHostFile(const char *szHost, const std::string &dest)
{
    // A missing or unreadable host file is skipped, leaving the sandbox without that file.
    std::error_code ignored;
    fs::copy_file(szHost, dest, fs::copy_options::overwrite_existing, ignored);
}

// Collects the datagrams that syslog() sends to /dev/log while the program runs; a full
// socket queue would block the program.
class SyslogCollector {
public:
    // Run binds the socket at the same host path on every run, so a socket file left by an earlier
    // run is unlinked first; otherwise bind fails with EADDRINUSE.
    explicit SyslogCollector(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            Fail("socket");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path must also hold the terminating NUL, so a path of exactly its size is refused as
        // well.
        if (path.size() >= sizeof(addr.sun_path))
            throw std::runtime_error("sandbox: socket path too long: " + path);
        strcpy(addr.sun_path, path.c_str());
        unlink(path.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
            Fail("bind " + path);
        // The thread is started last, once fd_ is bound, because Loop reads fd_ right away.
        thread_ = std::thread([this] { Loop(); });
    }
    ~SyslogCollector()
    {
        // The thread is still joinable only when Finish was not called, as when Run unwinds
        // through an exception.
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        close(fd_);
    }
    // Call it at most once: it joins without checking. The Drain after the join picks up datagrams
    // that arrived after the thread's last poll.
    std::vector<std::string> Finish()
    {
        stop_ = true;
        thread_.join();
        Drain();
        return messages_;
    }

private:
    void Loop()
    {
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            // The 20 ms timeout bounds how long the thread takes to notice stop_.
            if (poll(&pfd, 1, 20) > 0)
                Drain();
        }
    }
    void Drain()
    {
        char buffer[65536];
        ssize_t length;
        // MSG_DONTWAIT makes recv fail with EAGAIN once the queue is empty, which ends the loop
        // instead of blocking.
        while ((length = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
            std::string message(buffer, static_cast<size_t>(length));
            // Only the part up to the first '>' goes: "<13>tag: text\n" becomes "tag: text".
            if (!message.empty() && message[0] == '<') {
                size_t end = message.find('>');
                if (end != std::string::npos)
                    message.erase(0, end + 1);
            }
            while (!message.empty() && (message.back() == '\n' || message.back() == '\0'))
                message.pop_back();
            messages_.push_back(message);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Written only by the collector thread until it is joined, then by the caller's final Drain,
    // so the two never touch it at once.
    std::vector<std::string> messages_;
};

// Polls a host file while a program runs and keeps each content it takes, in order; only a
// regular file is read.
class FileWatcher {
public:
    FileWatcher(std::string hostPath, std::function<void(const std::string &)> onChange)
        : path_(std::move(hostPath)), onChange_(std::move(onChange))
    {
        // With an empty path no thread runs and Finish returns nothing.
        if (!path_.empty())
            thread_ = std::thread([this] { Loop(); });
    }
    ~FileWatcher()
    {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
    }
    FileWatcher(const FileWatcher &) = delete;
    FileWatcher &operator=(const FileWatcher &) = delete;

    std::vector<std::string> Finish()
    {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        return seen_;
    }

private:
    void Loop()
    {
        // stopping is taken from stop_ before the read, so the pass that sees stop_ set still
        // reads once more and catches the content the program left at its end.
        for (bool stopping = false; !stopping;) {
            stopping = stop_; // one last look after the program ended
            std::string content;
            // A FIFO planted there would hold this thread, and Run with it, for ever.
            if (ReadRegularFile(path_, content) && (seen_.empty() || content != seen_.back())) {
                seen_.push_back(content);
                if (onChange_)
                    onChange_(seen_.back());
            }
            if (!stopping)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    const std::string path_;
    const std::function<void(const std::string &)> onChange_;
    // Owned by the watcher thread until Finish joins it.
    std::vector<std::string> seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The process group of the bubblewrap that Run waits for (0: none), and whether StopRuns was
// called; both read by a signal handler.
std::atomic<pid_t> gRunningGroup{0};
std::atomic<bool> gStopping{false};
// Lock-free atomics need no lock, so a signal handler may read and write them.
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Paths under /usr, /bin and /sbin are already visible inside through the /usr binds and the root
// links. A relative path is looked up from the harness's working directory.
bool IsHostProgramOutsideUsr(const std::string &path)
{
    struct stat st;
    return path.rfind("/usr/", 0) != 0 && path.rfind("/bin/", 0) != 0 && path.rfind("/sbin/", 0) != 0 &&
           stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// How Spawn starts a program: its standard output and error (-1: "/dev/null"), a descriptor
// it keeps open across exec, and whether it leads a process group of its own.
struct SpawnSpec {
    int outFd = -1;
    int errFd = -1;
    int keepFd = -1;
    // With ownGroup the child's pid becomes its process group id (setpgroup 0), which is what lets
    // Run and StopRuns kill the whole group through kill(-pid).
    bool ownGroup = false;
};

// Starts argv (argv[0] looked up in PATH) and returns its pid, or -1. posix_spawn, because the
// child of fork() in this threaded process could wait for ever on a lock (the allocator's) that
// another thread held at the fork.
pid_t Spawn(const std::vector<std::string> &argv, const SpawnSpec &spec)
{
    std::vector<char *> cargs;
    for (const auto &arg : argv)
        cargs.push_back(const_cast<char *>(arg.c_str()));
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (const auto &[fd, target] : {std::pair{spec.outFd, STDOUT_FILENO}, std::pair{spec.errFd, STDERR_FILENO}}) {
        if (fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, fd, target);
        else
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    }
    if (spec.keepFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, spec.keepFd, spec.keepFd); // clears close-on-exec
    if (spec.ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    // posix_spawnp returns its error number instead of setting errno, so it is copied into errno
    // for the caller's Fail. The host environment goes to bubblewrap, whose --clearenv empties it
    // for the program.
    const int error = posix_spawnp(&pid, cargs[0], &actions, &attributes, cargs.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}

// Waits for a child; its wait status, or -1 when it cannot be waited for.
int WaitFor(pid_t pid)
{
    int status = 0;
    // A signal interrupting the wait is retried; any other failure gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// Runs a host program with its output discarded; its exit status, or -1.
int RunQuietly(const std::vector<std::string> &argv)
{
    const pid_t pid = Spawn(argv, {});
    const int status = pid < 0 ? -1 : WaitFor(pid);
    // A death by signal or a failed wait also gives -1, so a caller comparing with 0 sees failure.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Attaches the open image to a free loop device: the device's open descriptor and its path, or
// -1. Another process may take the free device first; then the next free one is tried.
int AttachLoopDevice(int imageFd, std::string &path)
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0)
        return -1;
    int device = -1;
    // EBUSY after LOOP_CTL_GET_FREE means another process attached the free device first; up to 16
    // devices are tried. Any other error ends the search. path keeps the last name tried even on
    // failure.
    for (int attempt = 0; attempt < 16 && device < 0; ++attempt) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0)
            break;
        path = "/dev/loop" + std::to_string(number);
        device = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (device < 0)
            break;
        if (ioctl(device, LOOP_SET_FD, imageFd) != 0) {
            const bool taken = errno == EBUSY;
            close(device);
            device = -1;
            if (!taken)
                break;
        }
    }
    // The device descriptor stays open for the caller, who keeps it until the detach.
    close(control);
    return device;
}

void AddBind(std::vector<std::string> &args, const char *flag, const std::string &host, const std::string &dest)
{
    // Appends one bubblewrap option, for example {"--bind", host, dest}.
    args.insert(args.end(), {flag, host, dest});
}

// Reads the child's standard output and error until both close or the deadline passes.
bool ReadOutputs(int outFd, int errFd, std::string &out, std::string &err, time_t deadline)
{
    pollfd pfds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string *sinks[2] = {&out, &err};
    int open = 2;
    while (open > 0) {
        // The deadline counts whole seconds of time(), so a poll waits at most the seconds left.
        int left = static_cast<int>(deadline - time(nullptr));
        if (left <= 0)
            return false;
        // A timeout or an interrupted poll loops back to recheck the deadline.
        if (poll(pfds, 2, left * 1000) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (pfds[i].fd < 0 || pfds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t length = read(pfds[i].fd, buffer, sizeof(buffer));
            if (length > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(length));
            } else {
                // End of file or a read error closes that stream; poll passes over a negative
                // descriptor. A return of false on timeout leaves the output read so far in out
                // and err.
                pfds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

bool IsNssModule(const fs::path &path) { return path.filename().string().rfind("libnss_", 0) == 0; }

// True when dir, or a directory right below it, holds an NSS module.
bool HoldsNssModule(const fs::path &dir, int depth = 1)
{
    std::error_code error;
    // A directory that cannot be listed ends the loop at once and counts as holding none.
    for (const auto &entry : fs::directory_iterator(dir, error)) {
        if (IsNssModule(entry.path()) ||
            (depth > 0 && entry.is_directory(error) && !entry.is_symlink(error) && HoldsNssModule(entry.path(), 0)))
            return true;
    }
    return false;
}

// Binds a host entry of /usr at the same path. With hideNss, a directory holding NSS modules
// becomes one of links, without them, into the whole directory bound elsewhere (links are cheap,
// where thousands of bind mounts would slow every start).
void AddUsrEntry(std::vector<std::string> &args, const fs::path &path, bool hideNss)
{
    // Anything that holds no NSS module, or any entry without hideNss, is bound whole at its own
    // path.
    if (!hideNss || fs::is_symlink(path) || !fs::is_directory(path) || !HoldsNssModule(path)) {
        AddBind(args, "--ro-bind", path, path);
        return;
    }
    // For example /usr/lib becomes /.usr-unfiltered/usr/lib. bubblewrap applies options in order,
    // so the empty directory made at path after the --tmpfs /usr receives the links that follow.
    const fs::path whole = "/.usr-unfiltered" / path.relative_path();
    args.insert(args.end(), {"--dir", whole}); // its parents open to every user, as a bind's are not
    AddBind(args, "--ro-bind", path, whole);
    args.insert(args.end(), {"--dir", path});
    // Listing the host directory throws on failure, as no error code is given.
    for (const auto &entry : fs::directory_iterator(path)) {
        if (IsNssModule(entry.path()))
            continue;
        // A subdirectory that itself holds modules is filtered the same way, with its own
        // unfiltered bind.
        if (entry.is_directory() && !entry.is_symlink() && HoldsNssModule(entry.path()))
            AddUsrEntry(args, entry.path(), hideNss);
        else if (entry.is_symlink())
            args.insert(args.end(), {"--symlink", fs::read_symlink(entry.path()), entry.path()});
        else
            args.insert(args.end(), {"--symlink", whole / entry.path().filename(), entry.path()});
    }
}

// The "exit-code" that bubblewrap writes to its --json-status-fd once the program has ended;
// -1 when there is none. Reads without waiting: every writer has ended with bubblewrap.
int ReadExitCode(int statusFd)
{
    std::string json;
    char buffer[512];
    ssize_t length;
    // statusFd is non-blocking, so read fails with EAGAIN rather than waiting once the pipe is
    // empty.
    while ((length = read(statusFd, buffer, sizeof(buffer))) > 0)
        json.append(buffer, static_cast<size_t>(length));
    const std::string key = "\"exit-code\":";
    const size_t at = json.find(key);
    // atoi skips spaces and stops at the first non-digit: for {"exit-code": 3} it reads " 3}" and
    // gives 3.
    return at == std::string::npos ? -1 : atoi(json.c_str() + at + key.size());
}

} // namespace

bool RunResult::Logged(const std::string &needle) const
{
    for (const auto &message : syslog) {
        if (message.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

bool RunResult::LoggedMatch(const std::string &pattern) const
{
    regex_t expression;
    // REG_NOSUB, as only whether a match exists is asked, not where.
    if (regcomp(&expression, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        throw std::invalid_argument("sandbox: bad pattern: " + pattern);
    bool found = false;
    for (const auto &message : syslog)
        found = found || regexec(&expression, message.c_str(), 0, nullptr, 0) == 0;
    regfree(&expression);
    return found;
}

// gStopping is set before the group is read, and Run stores the group before it reads gStopping,
// so a StopRuns that lands between spawn and store still ends the run: one side or the other sees
// the other's write. Only atomics and kill are used, which a signal handler may call.
void StopRuns()
{
    gStopping = true;
    const pid_t group = gRunningGroup;
    if (group > 0)
        kill(-group, SIGKILL);
}

Sandbox::Sandbox()
{
    // mkdtemp replaces the six X's and creates the directory.
    char szTemplate[] = "/tmp/sandbox.XXXXXX";
    if (mkdtemp(szTemplate) == nullptr)
        Fail("mkdtemp");
    root_ = szTemplate;
    for (const char *szDir : kOwnDirs)
        fs::create_directories(root_ + szDir);
    fs::create_directories(root_ + "/dev");
    fs::create_directories(root_ + "/initrd");
    // all plus sticky gives 1777, the mode a shared /tmp needs so that every user may write there.
    fs::permissions(root_ + "/tmp", fs::perms::all | fs::perms::sticky_bit);
    WriteFile("/etc/nsswitch.conf", kNsswitch);
    // The host's users and groups are copied so that names resolve inside through the "files" NSS
    // source.
    CopyHostFile("/etc/passwd", root_ + "/etc/passwd");
    CopyHostFile("/etc/group", root_ + "/etc/group");
    // The hardware driver's requests are answered by the simulated platform; the node only has to open.
    AddDevice("/dev/quorbios");
}

Sandbox::~Sandbox()
{
    if (keep_)
        return;
    // Unmounted in reverse order of mounting, so a later mount nested in an earlier one comes off
    // first; MNT_DETACH lets a busy mount go when it is freed.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
        umount2(it->c_str(), MNT_DETACH);
    // A device still in use (a mount of an ending sandbox) is detached by the kernel once free.
    for (int device : loopDevices_) {
        ioctl(device, LOOP_CLR_FD, 0);
        close(device);
    }
    std::error_code ignored;
    // Runs after the unmounts, so it removes the sandbox's own files rather than the contents of
    // tmpfs or loop mounts.
    fs::remove_all(root_, ignored);
}

// Plain concatenation: sandboxPath must begin with '/', as in "/tmp/x" → root_ + "/tmp/x".
std::string Sandbox::Host(const std::string &sandboxPath) const { return root_ + sandboxPath; }

std::string Sandbox::RemovalCommands() const
{
    // The paths are the sandbox's own (mkdtemp's letters and fixed names) and loop device names.
    std::string commands;
    // Same order as the destructor: mounts last made first, then loop devices, then the directory.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
        commands += "umount " + *it + "\n";
    for (const auto &path : loopPaths_)
        commands += "losetup -d " + path + "\n";
    return commands + "rm -rf " + root_ + "\n";
}

void Sandbox::WriteFile(const std::string &sandboxPath, const std::string &content, unsigned mode) const
{
    const std::string host = Host(sandboxPath);
    // Parents are created on the host side, so the path should lie under a directory Run binds
    // into the sandbox.
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream file(host, std::ios::binary | std::ios::trunc);
    file << content;
    file.close();
    // The stream is checked after close, so a failed write or close is caught too. chmod sets mode
    // exactly, replacing both the umask's effect and an existing file's mode.
    if (!file || chmod(host.c_str(), mode) != 0)
        Fail("write " + host);
}

void Sandbox::CopyTree(const std::string &hostDir) const
{
    // Throws std::filesystem::filesystem_error on failure; files already present are replaced.
    fs::copy(hostDir, root_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
}

bool Sandbox::ReadFile(const std::string &sandboxPath, std::string &content) const
{
    // Unlike ReadRegularFile it opens whatever is at the path, following links.
    std::ifstream file(Host(sandboxPath), std::ios::binary);
    if (!file)
        return false;
    std::ostringstream text;
    text << file.rdbuf();
    content = text.str();
    return true;
}

bool Sandbox::Exists(const std::string &sandboxPath) const
{
    struct stat st;
    // lstat, so a symbolic link counts as existing even when its target does not.
    return lstat(Host(sandboxPath).c_str(), &st) == 0;
}

void Sandbox::SetInitrd(bool present) { initrd_ = present; }

void Sandbox::SetVolumeSize(uint64_t bytes)
{
    const std::string host = Host("/volume1");
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    // /volume1 is one of the directories Run binds, so the tmpfs shows inside through that bind
    // without an entry of its own.
    if (mount("tmpfs", host.c_str(), "tmpfs", 0, options.c_str()) != 0)
        Fail("mount tmpfs on " + host);
    mounts_.push_back(host);
}

void Sandbox::AddVolume(const std::string &sandboxPath, uint64_t bytes)
{
    const std::string host = Host(sandboxPath);
    fs::create_directories(host);
    // A volume outside the own directories always needs its own bind, tmpfs or not.
    binds_.push_back({host, sandboxPath, false});
    if (bytes > 0) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (mount("tmpfs", host.c_str(), "tmpfs", 0, options.c_str()) != 0)
            Fail("mount tmpfs on " + host);
        mounts_.push_back(host);
    }
}

void Sandbox::SetVolumeReadOnly(const std::string &sandboxPath, bool readOnly)
{
    const std::string host = Host(sandboxPath);
    const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
    // A remount without MS_BIND changes the file system itself, so the path must be a mount point:
    // a volume made with a size or an image. On a plain directory mount fails and Fail throws.
    if (mount(nullptr, host.c_str(), nullptr, flags, nullptr) != 0)
        Fail("remount " + host);
}

void Sandbox::SetTmpSize(uint64_t bytes, uint64_t names)
{
    const std::string host = Host("/tmp");
    std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
    if (names > 0)
        options += ",nr_inodes=" + std::to_string(names);
    if (mount("tmpfs", host.c_str(), "tmpfs", 0, options.c_str()) != 0)
        Fail("mount tmpfs on " + host);
    mounts_.push_back(host);
}

bool Sandbox::AddLoopVolume(const std::string &sandboxPath, const std::vector<std::string> &mkfsArgv,
                            uint64_t bytes)
{
    const std::string host = Host(sandboxPath);
    // For example "/volume2" gives root_ + "/images/volume2.img", removed with the rest of the
    // sandbox.
    const std::string image = root_ + "/images" + sandboxPath + ".img";
    fs::create_directories(host);
    fs::create_directories(fs::path(image).parent_path());
    std::ofstream(image, std::ios::binary).close();
    // Resizing an empty file makes a sparse image of the requested size.
    fs::resize_file(image, bytes);
    std::vector<std::string> mkfs = mkfsArgv;
    mkfs.push_back(image);
    // On failure nothing is recorded, so the directory stays empty and is not bound; a half-made
    // image is left for the destructor's removal.
    if (RunQuietly(mkfs) != 0 || RunQuietly({"mount", "-o", "loop", image, host}) != 0)
        return false;
    mounts_.push_back(host);
    binds_.push_back({host, sandboxPath, false});
    return true;
}

void Sandbox::MountTmpfs(const std::string &sandboxPath, const std::string &source)
{
    const std::string host = Host(sandboxPath);
    fs::create_directories(host);
    // The source string is what "/proc/mounts" shows for the mount; the size is fixed at 256 MiB.
    if (mount(source.c_str(), host.c_str(), "tmpfs", 0, "size=256m,mode=0755") != 0)
        Fail("mount tmpfs from " + source + " on " + host);
    mounts_.push_back(host);
    // Below one of the sandbox's own directories the mount shows through their bind already.
    for (const char *szDir : kOwnDirs) {
        // The match needs the trailing '/': "/tmp/boot" is covered by the "/tmp" bind, while
        // "/tmpRoot" is not and gets a bind of its own.
        if (sandboxPath.rfind(std::string(szDir) + "/", 0) == 0)
            return;
    }
    binds_.push_back({host, sandboxPath, false});
}

void Sandbox::SetRootPartition(const std::string &source) { MountTmpfs("/tmpRoot", source); }

std::string Sandbox::AddDevice(const std::string &sandboxPath)
{
    const std::string host = Host(sandboxPath);
    // An existing file keeps its content.
    if (!Exists(sandboxPath))
        WriteFile(sandboxPath, "", 0600);
    binds_.push_back({host, sandboxPath, false});
    return host;
}

bool Sandbox::AddBlockDevice(const std::string &sandboxPath, const std::string &imageFile)
{
    const int image = open(imageFile.c_str(), O_RDWR | O_CLOEXEC);
    if (image < 0)
        return false;
    std::string path;
    const int device = AttachLoopDevice(image, path);
    // The loop device holds the image file itself once attached, so this descriptor is no longer
    // needed.
    close(image);
    if (device < 0)
        return false;
    loopDevices_.push_back(device);
    loopPaths_.push_back(path);
    // --dev-bind, because the node is a real device that programs inside open as one.
    DevBind(path, sandboxPath);
    return true;
}

void Sandbox::Bind(const std::string &hostPath, const std::string &sandboxPath, bool readOnly)
{
    binds_.push_back({hostPath, sandboxPath, readOnly});
}

void Sandbox::Watch(const std::string &sandboxPath, std::function<void(const std::string &)> onChange)
{
    // One file at a time: a later call replaces the path and the callback.
    watchPath_ = sandboxPath;
    onWatchedChange_ = std::move(onChange);
}

// Entries accumulate in order, so a name set twice is passed twice.
void Sandbox::SetEnv(const std::string &name, const std::string &value) { env_.emplace_back(name, value); }

void Sandbox::HideNssModules() { hideNss_ = true; }

void Sandbox::SetSfdiskOutput(const std::string &text) { WriteFile(kSfdiskOutputPath, text); }

void Sandbox::SetCksumLie(const std::string &sandboxPath, int times)
{
    // The file is truncated, so only the latest lie stands: ("/tmp/a", 2) writes "/tmp/a 2\n".
    WriteFile("/harness/cksum.lie", sandboxPath + " " + std::to_string(times) + "\n");
}

void Sandbox::SetTrap(const std::string &program, const std::string &nth, bool after, const std::string &signal,
                      TrapTarget whom, const std::string &prefix)
{
    const char *szWhom = whom == TrapTarget::EveryProcess ? "every" : "program";
    // SetCopyTrap(3, true, "TERM", "/tmp/bootmnt/") writes cp.trap as "3 after TERM program
    // /tmp/bootmnt/".
    WriteFile("/harness/" + program + ".trap",
              nth + (after ? " after " : " before ") + signal + " " + szWhom + " " + prefix + "\n");
    trappedPrograms_.insert(program);
}

void Sandbox::SetCopyTrap(int nth, bool after, const std::string &signal, const std::string &prefix,
                          TrapTarget whom)
{
    SetTrap("cp", std::to_string(nth), after, signal, whom, prefix);
}

void Sandbox::SetTrapAtEvery(const std::string &program, const std::string &signal, const std::string &prefix,
                             TrapTarget whom)
{
    SetTrap(program, "*", false, signal, whom, prefix);
}

void Sandbox::SetTrapAfter(const std::string &program, int nth, const std::string &signal, const std::string &prefix,
                           TrapTarget whom)
{
    SetTrap(program, std::to_string(nth), true, signal, whom, prefix);
}

void Sandbox::ClearTraps() { trappedPrograms_.clear(); }

std::string Sandbox::AddFifo(const std::string &sandboxPath)
{
    const std::string host = Host(sandboxPath);
    fs::create_directories(fs::path(host).parent_path());
    // mkfifo fails when something already stands at the path, and Fail throws.
    if (mkfifo(host.c_str(), 0600) != 0)
        Fail("mkfifo " + host);
    binds_.push_back({host, sandboxPath, false});
    return host;
}

void Sandbox::DevBind(const std::string &hostPath, const std::string &sandboxPath)
{
    devBinds_.emplace_back(hostPath, sandboxPath);
}

void Sandbox::SetOwnSbin()
{
    const std::string sbin = Host("/sbin");
    fs::create_directories(sbin);
    fs::copy_file(HARNESS_STUB_DIR "/sfdisk", sbin + "/sfdisk", fs::copy_options::overwrite_existing);
    for (const char *szName : {"reboot", "halt", "poweroff"})
        fs::copy_file(HARNESS_STUB_DIR "/power", sbin + "/" + szName, fs::copy_options::overwrite_existing);
    ownSbin_ = true;
}

RunResult Sandbox::Run(const std::vector<std::string> &argv, const std::string &cwd, int timeoutSeconds) const
{
    std::vector<std::string> args = {"bwrap", "--die-with-parent", "--unshare-pid", "--unshare-ipc",
                                     "--unshare-uts", "--clearenv", "--setenv", "PATH",
                                     "/usr/sbin:/usr/bin:/sbin:/bin", "--tmpfs", "/usr"};
    // /usr is assembled from the host's entries so that "/usr/quor" can be a test's own directory.
    for (const auto &entry : fs::directory_iterator("/usr")) {
        // With SetOwnSbin the sandbox's writable /sbin replaces the host's /usr/sbin.
        if (ownSbin_ && entry.path().filename() == "sbin")
            AddBind(args, "--bind", Host("/sbin"), entry.path());
        else if (entry.path().filename() != "quor")
            AddUsrEntry(args, entry.path(), hideNss_);
    }
    for (const char *szLink : {"bin", "sbin", "lib", "lib64", "libx32", "lib32"}) {
        if (fs::exists(std::string("/usr/") + szLink))
            args.insert(args.end(), {"--symlink", std::string("usr/") + szLink, std::string("/") + szLink});
    }
    for (const auto &[name, value] : env_)
        args.insert(args.end(), {"--setenv", name, value});
    // Every later bind into /dev (log socket, devices, flash windows) must follow --dev, or the
    // new /dev would hide it.
    args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev"});
    for (const char *szDir : kOwnDirs)
        AddBind(args, "--bind", Host(szDir), szDir);
    if (initrd_)
        AddBind(args, "--ro-bind", Host("/initrd"), "/initrd");
    AddBind(args, "--ro-bind", HARNESS_STUB_DIR "/cksum", "/usr/bin/cksum");
    // The source is the host's real cksum, as bubblewrap resolves sources on the host.
    AddBind(args, "--ro-bind", "/usr/bin/cksum", "/harness/cksum.real");
    // The trap runs what stands at the name without it: cksum's stand-in, else the real program.
    for (const std::string &program : trappedPrograms_) {
        AddBind(args, "--ro-bind", HARNESS_STUB_DIR "/program_trap", "/usr/bin/" + program);
        AddBind(args, "--ro-bind", program == "cksum" ? HARNESS_STUB_DIR "/cksum" : "/usr/bin/" + program,
                "/harness/" + program + ".trapped");
    }
    if (!ownSbin_)
        AddBind(args, "--ro-bind", HARNESS_STUB_DIR "/sfdisk", "/usr/sbin/sfdisk");
    const std::string logSocket = root_ + "/log.sock";
    // Created before the spawn so the socket file exists as a bind source; it is closed when Run
    // returns.
    SyslogCollector collector(logSocket);
    AddBind(args, "--bind", logSocket, "/dev/log");
    for (const auto &bind : binds_)
        AddBind(args, bind.readOnly ? "--ro-bind" : "--bind", bind.host, bind.dest);
    for (const auto &window : LayOutFlashWindows())
        AddBind(args, "--bind", Host("/sim" + window), window);
    for (const auto &[host, dest] : devBinds_)
        AddBind(args, "--dev-bind", host, dest);
    if (!argv.empty() && IsHostProgramOutsideUsr(argv[0])) {
        const std::string dir = fs::path(argv[0]).parent_path();
        AddBind(args, "--ro-bind", dir, dir);
    }
    int outPipe[2], errPipe[2], statusPipe[2];
    // Close-on-exec keeps the pipes out of other processes the harness spawns; Spawn's dup2 gives
    // bubblewrap its own copies.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(statusPipe, O_CLOEXEC) != 0 ||
        fcntl(statusPipe[0], F_SETFL, O_NONBLOCK) != 0)
        Fail("pipe");
    // The number stays valid in bubblewrap because Spawn duplicates keepFd onto itself.
    args.insert(args.end(), {"--json-status-fd", std::to_string(statusPipe[1])});
    args.insert(args.end(), {"--chdir", cwd, "--"});
    args.insert(args.end(), argv.begin(), argv.end());
    // The status descriptor is kept open for bubblewrap, which sets close-on-exec on it itself.
    const pid_t pid = Spawn(args, {outPipe[1], errPipe[1], statusPipe[1], true});
    // Saved because the closes that follow may change errno before Fail reads it.
    const int spawnError = errno;
    // The parent's write ends are closed so the reads reach end of file once bubblewrap and its
    // children close theirs.
    for (int fd : {outPipe[1], errPipe[1], statusPipe[1]})
        close(fd);
    if (pid < 0) {
        for (int fd : {outPipe[0], errPipe[0], statusPipe[0]})
            close(fd);
        errno = spawnError;
        Fail("start bwrap");
    }
    gRunningGroup = pid;
    // Covers a StopRuns that ran before gRunningGroup was set.
    if (gStopping)
        kill(-pid, SIGKILL);

    // Started after the spawn, so the first content it sees may already be one the program wrote.
    FileWatcher watcher(watchPath_.empty() ? "" : Host(watchPath_), onWatchedChange_);
    RunResult result;
    result.timedOut = !ReadOutputs(outPipe[0], errPipe[0], result.out, result.err, time(nullptr) + timeoutSeconds);
    // The whole process group goes, bubblewrap included; its wait status then gives termSignal 9
    // and exitStatus stays -1.
    if (result.timedOut)
        kill(-pid, SIGKILL);
    close(outPipe[0]);
    close(errPipe[0]);
    gRunningGroup = 0; // before the wait, which frees the number for another process
    const int status = WaitFor(pid);
    // A waitpid without options reports only an exit or a death by signal; on a failed wait both
    // fields keep their defaults.
    if (status >= 0 && WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (status >= 0)
        result.termSignal = WTERMSIG(status);
    // bubblewrap has been waited for, so whatever it wrote to the status pipe is already there.
    result.exitCode = ReadExitCode(statusPipe[0]);
    close(statusPipe[0]);
    result.syslog = collector.Finish();
    result.watched = watcher.Finish();
    // After the program has ended, so every write to the window files is taken into the chip.
    AbsorbFlashWindows();
    return result;
}

std::vector<std::string> Sandbox::LayOutFlashWindows() const
{
    sim::Flash flash(root_);
    std::string problem;
    // A failed Load with no problem text means there is no flash, and no windows are bound.
    if (!flash.Load(&problem)) {
        if (!problem.empty())
            throw std::runtime_error("sandbox: /sim/flash/geometry: " + problem);
        return {};
    }
    std::vector<std::string> devices;
    // The window files are written under /sim/dev on the host side, where Run binds them from.
    fs::create_directories(Host("/sim/dev"));
    for (const auto &window : flash.Geometry().windows) {
        flash.RewriteWindow(window);
        devices.push_back(window.device);
    }
    return devices;
}

void Sandbox::AbsorbFlashWindows() const
{
    sim::Flash flash(root_);
    // Without a flash that loads there is nothing to absorb, and nothing is reported.
    if (flash.Load())
        flash.Absorb();
}

} // namespace sandbox
