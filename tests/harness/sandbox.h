// Runs a program in a bubblewrap sandbox with a fresh root per test: the host's /usr read-only,
// and per-test host directories bound over the fixed paths the programs use, so that they keep
// their real absolute paths. Nothing outside the sandbox's own temporary directory is touched.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {

// Where the "/sbin/sfdisk" stand-in finds what to print, inside the sandbox.
inline constexpr const char *kSfdiskOutputPath = "/harness/sfdisk.out";

struct RunResult {
    // bubblewrap's own exit status: the program's (128 + the signal when it was killed), or
    // bubblewrap's 1 when it failed itself; -1 when bubblewrap was killed (after the time limit).
    int exitStatus = -1;
    int termSignal = 0;    // the signal that ended bubblewrap itself, else 0
    bool timedOut = false; // killed after the time limit
    // The program's exit status as bubblewrap reported it ("exit-code" of --json-status-fd),
    // 128 + the signal when it was killed; -1 when bubblewrap reported none: it refused its
    // arguments, a mount failed, or the program could not start.
    int exitCode = -1;
    std::string out;       // standard output
    std::string err;       // standard error
    std::vector<std::string> syslog; // messages received at /dev/log, without the "<pri>" header
    std::vector<std::string> watched; // each content the watched file took while the program ran

    // True when some syslog message contains needle.
    bool Logged(const std::string &needle) const;
    // True when some syslog message has a match of the POSIX extended regular expression.
    bool LoggedMatch(const std::string &pattern) const;
};

// Reads the regular file at hostPath without following a symbolic link and without waiting: a
// FIFO or a device there is never opened. False when it read none; *pWhatElse then names what
// is there instead ("a FIFO", "a symbolic link", "a directory", ...), or is empty when nothing is.
bool ReadRegularFile(const std::string &hostPath, std::string &content, std::string *pWhatElse = nullptr);

// Ends the program of the Run under way (bubblewrap's process group is killed), so that Run
// returns and its caller cleans up; every later Run of this process ends at once. Safe to call
// from a signal handler, for a tool that must leave nothing behind when it is interrupted.
void StopRuns();

// Whom the signal of a copy trap reaches: the program that started the copy, or every process of
// the sandbox, the copying stand-in and the programs started in sessions of their own included,
// as a service manager's stop reaches every process of a service.
enum class TrapTarget { Program, EveryProcess };

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // Host path of a path inside the sandbox that lies under one of its own directories:
    // "/tmp", "/etc.defaults", "/etc", "/var/log", "/var/run", "/var/packages", "/var/lib", "/volume1", "/sim", "/dev/..."
    // files added with AddDevice (and "/dev/quorbios", an empty file in every sandbox). Example: Host("/tmp/update.progress").
    std::string Host(const std::string &sandboxPath) const;

    // Writes a file inside the sandbox's own directories (parents created), with mode.
    void WriteFile(const std::string &sandboxPath, const std::string &content, unsigned mode = 0644) const;
    // Copies a host directory laid out like the sandbox (its entries "etc.defaults", "volume1",
    // "sim", ...) into the sandbox's own directories, keeping modes and symbolic links.
    void CopyTree(const std::string &hostDir) const;
    // Reads a file; returns false when it cannot be read.
    bool ReadFile(const std::string &sandboxPath, std::string &content) const;
    bool Exists(const std::string &sandboxPath) const;

    // "/initrd" present (the default: not a network install) or absent.
    void SetInitrd(bool present);
    // Makes "/volume1" a tmpfs of exactly this many bytes (host-side mount inside the
    // sandbox's temporary directory, so the test can read what a run left there).
    void SetVolumeSize(uint64_t bytes);
    // Adds a further volume directory ("/volume2" ...), empty, optionally a tmpfs of a size.
    void AddVolume(const std::string &sandboxPath, uint64_t bytes = 0);
    // Remounts the file system of a volume made with a size (SetVolumeSize, AddVolume) or an
    // image (AddLoopVolume) read-only, as a failing volume is, or read-write again; what it holds
    // stays. Applies to the runs that follow.
    void SetVolumeReadOnly(const std::string &sandboxPath, bool readOnly);
    // Makes "/tmp" a tmpfs of this many bytes and, when names is not 0, of that many inodes
    // (host-side, so the test reads what a run left there). Call it before anything is written
    // to "/tmp": what stood there before is hidden.
    void SetTmpSize(uint64_t bytes, uint64_t names = 0);
    // Adds a volume directory holding a file system of an image of this many bytes made by
    // mkfsArgv (for example {"mkfs.ext4", "-q"}; the image path is appended) and loop-mounted
    // host-side in the sandbox's temporary directory. False when it cannot be made or mounted
    // (for example without loop devices); the directory is then left out.
    bool AddLoopVolume(const std::string &sandboxPath, const std::vector<std::string> &mkfsArgv, uint64_t bytes);
    // Mounts a tmpfs whose mount source reads source (for example "/dev/sda4") host-side and
    // shows it at sandboxPath, so that "/proc/mounts" inside names source there and the test
    // reads what a run left in it.
    void MountTmpfs(const std::string &sandboxPath, const std::string &source);
    // Mounts a host-side tmpfs whose source is named source (for example "/dev/sda1") and binds
    // it at "/tmpRoot", so that "/proc/mounts" inside shows that device mounted there. Files
    // written below "/tmpRoot" land in it.
    void SetRootPartition(const std::string &source);
    // Creates an empty host file bound at a device path such as "/dev/mtd0"; returns its host path.
    std::string AddDevice(const std::string &sandboxPath);
    // Attaches imageFile (a file system image, e.g. made by "mkfs.ext2 -q -F -d DIR IMAGE") to a
    // free loop device, seen as the block device sandboxPath (e.g. "/dev/quorboot2") so that
    // programs inside can mount it; what they write lands in the image. Detached when the
    // sandbox ends. False when this machine has no loop devices to give.
    bool AddBlockDevice(const std::string &sandboxPath, const std::string &imageFile);
    // Binds a host path read-only (or read-write) at a path inside the sandbox.
    void Bind(const std::string &hostPath, const std::string &sandboxPath, bool readOnly = true);
    // Sets an environment variable for the programs run (the environment is otherwise empty but PATH).
    void SetEnv(const std::string &name, const std::string &value);
    // Leaves every libnss_* file out of "/usr" (the rest stays), so that a program that would
    // load one of the C library's NSS modules finds none.
    void HideNssModules();
    // Text that the "/sbin/sfdisk" stand-in prints (its arguments are logged to /tmp/sfdisk.args).
    // A test running inside may rewrite kSfdiskOutputPath between calls of the stand-in.
    void SetSfdiskOutput(const std::string &text);
    // Makes the "/usr/bin/cksum" stand-in answer a wrong CRC for sandboxPath the next times
    // times it is asked about it, and the true one after.
    void SetCksumLie(const std::string &sandboxPath, int times);
    // Puts a stand-in in place of "/usr/bin/cp" that, at the nth copy into the directory prefix
    // (by default the boot partition mounted at "/tmp/bootmnt"; counted across the runs of this
    // sandbox), sends signal (a name such as "TERM", or "KILL" for a power cut) to whom, before
    // or after it copies (after true). Every other copy is the real cp's.
    void SetCopyTrap(int nth, bool after, const std::string &signal, const std::string &prefix = "/tmp/bootmnt/",
                     TrapTarget whom = TrapTarget::Program);
    // Puts a stand-in in place of "/usr/bin/PROGRAM" ("cp", "dd", "mount", "rm" or "cksum") that,
    // before every run onto a target (dd's "of=" operand, else the last argument) that begins with
    // prefix, sends signal to whom. Every other run is the real program's (cksum's stand-in's).
    void SetTrapAtEvery(const std::string &program, const std::string &signal, const std::string &prefix,
                        TrapTarget whom = TrapTarget::Program);
    // Puts a stand-in in place of "/usr/bin/PROGRAM" (any program the trap stand-in knows how to
    // name the target of, "mv" too) that, after its nth run onto a target that begins with prefix
    // (counted across the runs of this sandbox), sends signal to whom.
    void SetTrapAfter(const std::string &program, int nth, const std::string &signal, const std::string &prefix,
                      TrapTarget whom = TrapTarget::Program);
    // The real programs again in place of every trap stand-in, for the runs that follow.
    void ClearTraps();
    // Creates a FIFO bound at a device path such as "/dev/ttyS1"; returns its host path. A test
    // that holds it open for reading while the program runs reads what was written to it.
    std::string AddFifo(const std::string &sandboxPath);
    // Binds a host device node (for example "/dev/full") at a path inside, usable as a device.
    void DevBind(const std::string &hostPath, const std::string &sandboxPath);
    // A writable "/usr/sbin" (so also "/sbin") of the sandbox's own in place of the host's: it
    // holds the sfdisk stand-in and stand-ins "reboot", "halt" and "poweroff" that each append
    // one line, name and arguments, to "/tmp/poweroff.log". Host("/sbin/...") reaches it.
    void SetOwnSbin();

    // Runs argv inside the sandbox as root in its own PID namespace. With a simulated flash
    // ("/sim/flash/chip" and "/sim/flash/geometry"), each window is written to "/sim/dev/mtdN"
    // and bound at "/dev/mtdN" before, and what other programs wrote to them is absorbed into
    // the chip after, so the chip a test reads is final. argv[0] is the path inside the sandbox; when it names a host file outside /usr, that file's directory is
    // bound read-only at the same path. cwd is the working directory inside the sandbox.
    RunResult Run(const std::vector<std::string> &argv, const std::string &cwd = "/",
                  int timeoutSeconds = 120) const;

    // Reboots the simulated device between runs, as after a power cut: its kernel lays the
    // flash windows out again from the FIS directory the chip holds, and every block comes up
    // locked (see sim::Flash::Reboot). The rest of the sandbox stays as it is. Nothing without a flash.
    void RebootDevice() const;

    const std::string &Root() const { return root_; }
    // Watches a regular file of the sandbox while Run runs (read as ReadRegularFile reads, so
    // anything else there is passed over): every content it takes (polled every few
    // milliseconds, so short-lived ones may pass unseen) goes to RunResult::watched in order,
    // and to onChange when given.
    void Watch(const std::string &sandboxPath, std::function<void(const std::string &)> onChange = {});
    // Leaves the sandbox directory and its mounts in place when the sandbox ends, for a look
    // at what a run left behind.
    void Keep() { keep_ = true; }
    // The shell commands that remove a kept sandbox, one a line: the unmount of each host mount
    // it made (the last made first), the detach of each loop device it attached, and the removal of
    // its directory.
    std::string RemovalCommands() const;

private:
    // Writes the flash windows and returns their device paths; none without a flash.
    std::vector<std::string> LayOutFlashWindows() const;
    void AbsorbFlashWindows() const;
    // Writes "/harness/PROGRAM.trap" for the trap stand-in (nth a count, or "*" for every run of
    // it) and has it replace "/usr/bin/PROGRAM" in every run.
    void SetTrap(const std::string &program, const std::string &nth, bool after, const std::string &signal,
                 TrapTarget whom, const std::string &prefix);

    std::string root_;
    bool initrd_ = true;
    bool keep_ = false;
    std::string watchPath_;
    std::function<void(const std::string &)> onWatchedChange_;
    bool hideNss_ = false;
    std::vector<std::string> mounts_; // host mounts to undo
    struct BindSpec {
        std::string host, dest;
        bool readOnly;
    };
    std::vector<BindSpec> binds_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::vector<std::pair<std::string, std::string>> devBinds_;
    bool ownSbin_ = false;
    std::set<std::string> trappedPrograms_; // "cp", "dd", "mount", ...: replaced by the trap stand-in
    std::vector<int> loopDevices_; // open loop devices to detach
    std::vector<std::string> loopPaths_; // their paths, in the same order
};

} // namespace sandbox
