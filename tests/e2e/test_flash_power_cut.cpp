// Power cuts during an update that moves partitions, each followed by a reboot of the device and
// a second run: the second run writes the whole new content and ends 0 (putting the recorded
// backup back first where the cut left partitions over each other, or, killed in the same boot, a
// torn directory), whose flash a reboot then finds whole. A torn directory gives the rebooted
// device no partition, only the whole chip: a run puts the backup back through it and ends 18,
// asking for the reboot after which the second run goes on. No run ends 0 with a partition that
// differs from its image. A patch the second run refuses changes nothing but that put-back.
//
// The device is the demo patch's (zImage 0x50000, rd.bin 0x60000, vendor 0x8000) over one of
// these layouts (RedBoot, zImage, rd.gz, vendor, "RedBoot Config", "FIS Directory"):
// - moving: 0x40000, 0x30000, 0x100000, 0x20000, 0x10000, 0x10000, erase blocks of 0x10000:
//   zImage grows into rd.gz's spare blocks and rd.gz moves up;
// - shrinking: 0x40000, 0x100000, 0x40000, 0x20000, 0x10000, 0x10000: rd.gz takes two of
//   zImage's spare blocks and moves down, which leaves two blocks of no entry while it is cut
//   between the two entry changes; the same with erase blocks of 0x20000 (0x40000, 0x100000,
//   0x40000, 0x20000, 0x20000, 0x20000), and with a FIS directory of two blocks (last size
//   0x20000).
// Every cut point of the moving layout is run. The other layouts are sampled, to keep the suite
// affordable under emulation: of each kind of request on each device, the first and the last
// call of the run are cut points, the calls of that kind between them (the further erase steps
// and image chunks of a partition, the geometry reads between them) are not.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "e2e/boot_image.h"
#include "e2e/e2e.h"
#include "e2e/update_device.h"
#include "tools/flash_chip.h"
#include "unit/test_util.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kChipAddress = 0x40000000;
constexpr const char *kPartNames[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};
constexpr uint32_t kEraseStep = 0x80000;
constexpr uint32_t kCopyChunk = 0x4000;
// The stop signal of a run that puts the flash back after its writing.
constexpr const char *kStopFault = "WRITE /dev/mtd1 1 SIGTERM";
constexpr const char *kNotRepairedMessage = "the update cannot put it back from a whole backup";
// The advice after the flash is put back through the whole chip, which the kernel found as its
// only device when the system started over a torn directory.
constexpr const char *kRestartAdvice = "Please reboot the system, then run the update again.";
using e2e::kFlashRecord;
// The copy of the FIS directory a run keeps beside the record before it changes the directory.
constexpr const char *kDirectoryCopy = "/volume1/update.fis";
// An image the second run refuses: rd.bin is a directory.
constexpr const char *kRefusedImage = "rd.bin";
// Where the clean run puts what it writes.
struct Written {
    const char *device;
    const char *image;
    uint32_t base;
    uint32_t size;
    uint32_t cbImage;
};

struct Layout {
    uint32_t block;
    std::array<uint32_t, 6> sizes;
    std::array<Written, 3> written;
    bool overlapsWhileMoved; // recording zImage puts it over rd.gz until rd.gz is recorded too
    bool sampled;            // cut points sampled as the header says
};

// zImage grown by two blocks, rd.gz moved up by two.
const Layout kMoving = {0x10000,
                        {0x40000, 0x30000, 0x100000, 0x20000, 0x10000, 0x10000},
                        {{{"/dev/mtd1", "zImage", 0x40040000, 0x50000, 0x50000},
                          {"/dev/mtd2", "rd.bin", 0x40090000, 0xE0000, 0x60000},
                          {"/dev/mtd3", "vendor", 0x40170000, 0x20000, 0x8000}}},
                        true,
                        false};
// zImage shrunk by two blocks (one of 0x20000), rd.gz moved down by as much.
constexpr std::array<Written, 3> kShrunk = {{{"/dev/mtd1", "zImage", 0x40040000, 0xE0000, 0x50000},
                                             {"/dev/mtd2", "rd.bin", 0x40120000, 0x60000, 0x60000},
                                             {"/dev/mtd3", "vendor", 0x40180000, 0x20000, 0x8000}}};
const Layout kShrinking = {0x10000, {0x40000, 0x100000, 0x40000, 0x20000, 0x10000, 0x10000}, kShrunk, false, true};
const Layout kShrinkingLargeBlocks = {0x20000, {0x40000, 0x100000, 0x40000, 0x20000, 0x20000, 0x20000}, kShrunk,
                                      false, true};
const Layout kShrinkingTwoBlockDirectory = {0x10000, {0x40000, 0x100000, 0x40000, 0x20000, 0x10000, 0x20000},
                                            kShrunk, false, true};

uint32_t ChipSize(const Layout &layout)
{
    uint32_t size = 0;
    for (uint32_t part : layout.sizes)
        size += part;
    return size;
}

// Of the FIS directory in the chip.
uint32_t FisOffset(const Layout &layout) { return ChipSize(layout) - layout.sizes[5]; }

std::string PatchPath(const std::string &name) { return std::string(e2e::kPatchDir) + "/" + name; }

// -------- the requests of the first run --------

// What a cut leaves of the FIS directory.
enum class Directory { Sound, Overlapping, Torn };

struct CutCase {
    std::string name;
    const Layout *layout;
    std::string faults; // "/sim/faults" of the run that is cut, its cut included
    Directory directory;
    std::string firstCut = ""; // "/sim/faults" of a first run cut before this one, or none
    bool sameBoot = false;     // the next run follows in the same boot, as after a SIGKILL
};

// The requests a run makes, in order, with the state the FIS directory is in while each is
// made; each request from StartCutting() on gives a cut point. The order is the program's: the
// clean run's journal is checked against it. Calls are counted from those of earlier runs in the
// same sandbox on, as the fault table counts them.
class RequestPlan {
public:
    RequestPlan(const Layout &layout, std::string faults = "", const std::vector<std::string> &earlier = {})
        : layout_(&layout), faults_(std::move(faults))
    {
        for (const std::string &request : earlier)
            ++calls_[request];
    }

    void StartCutting() { cutting_ = true; }
    void Add(const std::string &kind, const std::string &device)
    {
        const std::string request = kind + " " + device;
        const int nth = ++calls_[request];
        requests_.push_back(request);
        if (!cutting_)
            return;
        char number[8];
        snprintf(number, sizeof(number), "%02zu", requests_.size());
        // The device kernel's rewrite of an entry tears the directory when cut.
        const Directory left = kind == "MODIFY_FIS" ? Directory::Torn : directory_;
        cases_.push_back({std::string("At") + number + "_" + NameOf(kind, device) + "_" + std::to_string(nth), layout_,
                          faults_ + request + " " + std::to_string(nth) + " CUT\n", left});
        keys_.push_back(request);
    }
    void SetDirectory(Directory directory) { directory_ = directory; }

    // The writing of one partition: geometry, unlock, erase in steps, the image in chunks.
    void Write(const std::string &device, uint32_t size, uint32_t cbImage)
    {
        for (const char *szKind : {"MODIFY_PARTITION", "MEMGETINFO", "MEMUNLOCK", "MEMGETINFO"})
            Add(szKind, device);
        const uint32_t steps = size / kEraseStep + size % kEraseStep / layout_->block;
        for (uint32_t step = 0; step < steps; ++step) {
            Add("MEMGETINFO", device);
            Add("MEMERASE", device);
        }
        for (uint32_t at = 0; at < cbImage; at += kCopyChunk)
            Add("WRITE", device);
    }
    // The restore of one partition: geometry, unlock, erase whole; "dd" is another program.
    void Restore(const std::string &device)
    {
        for (const char *szKind : {"MODIFY_PARTITION", "MEMGETINFO", "MEMUNLOCK", "MEMGETINFO", "MEMERASE"})
            Add(szKind, device);
    }
    // The restore of the FIS directory, whose bytes differ from its backup: as a partition's, but
    // written by the program itself in chunks. A cut erase leaves the block torn; a write, even
    // cut, stores the first bytes of its chunk, which hold the entries: from the first on, the
    // directory reads as it was.
    void RestoreDirectory(const std::string &device, uint32_t size)
    {
        for (const char *szKind : {"MODIFY_PARTITION", "MEMGETINFO", "MEMUNLOCK", "MEMGETINFO"})
            Add(szKind, device);
        SetDirectory(Directory::Torn);
        Add("MEMERASE", device);
        SetDirectory(Directory::Sound);
        for (uint32_t at = 0; at < size; at += kCopyChunk)
            Add("WRITE", device);
    }

    // Every cut point, or for a sampled layout the first and the last cut of each request.
    std::vector<CutCase> Cases() const
    {
        if (!layout_->sampled)
            return cases_;
        std::map<std::string, std::vector<size_t>> byRequest;
        for (size_t i = 0; i < cases_.size(); ++i)
            byRequest[keys_[i]].push_back(i);
        std::vector<bool> kept(cases_.size(), false);
        for (const auto &[request, indices] : byRequest) {
            kept[indices.front()] = true;
            kept[indices.back()] = true;
        }
        std::vector<CutCase> sampled;
        for (size_t i = 0; i < cases_.size(); ++i) {
            if (kept[i])
                sampled.push_back(cases_[i]);
        }
        return sampled;
    }
    const std::vector<std::string> &Requests() const { return requests_; }

private:
    static std::string NameOf(const std::string &kind, const std::string &device)
    {
        static const std::map<std::string, std::string> kKinds = {
            {"BOOT_PARTITIONS", "BootPartitions"}, {"SYSCALL405", "FlashBuffer"}, {"MEMGETINFO", "Info"},
            {"MEMUNLOCK", "Unlock"}, {"MEMERASE", "Erase"}, {"MODIFY_PARTITION", "ModifyPartition"},
            {"MODIFY_FIS", "ModifyFis"}, {"WRITE", "Write"}};
        if (device.rfind("/dev/mtd", 0) == 0)
            return kKinds.at(kind) + "Mtd" + device.substr(8);
        return kKinds.at(kind) + (device == "1" ? "Take" : device == "0" ? "GiveBack" : "");
    }

    const Layout *layout_;
    std::string faults_;
    bool cutting_ = false;
    Directory directory_ = Directory::Sound;
    std::map<std::string, int> calls_;
    std::vector<std::string> requests_;
    std::vector<CutCase> cases_;
    std::vector<std::string> keys_;
};

// The start of a run, up to the writing.
void AddStart(RequestPlan &plan)
{
    plan.Add("BOOT_PARTITIONS", "-");
    plan.Add("SYSCALL405", "1");
    plan.Add("MEMGETINFO", "/dev/mtd5");
}

// A partition written and recorded. Where zImage grew, the directory has it over rd.gz until
// rd.gz is recorded too.
void AddWritten(RequestPlan &plan, const Layout &layout, size_t index)
{
    const Written &written = layout.written[index];
    plan.Write(written.device, written.size, written.cbImage);
    plan.Add("MODIFY_FIS", "/dev/mtd5");
    if (layout.overlapsWhileMoved)
        plan.SetDirectory(index != 0 ? Directory::Sound : Directory::Overlapping);
}

// A clean run, after the requests of earlier runs in the sandbox (none for the first run). After
// a run cut while it wrote, the run record says so, and the run sets each window from the FIS
// directory before its backup.
RequestPlan CleanRun(const Layout &layout, const std::vector<std::string> &earlier = {})
{
    RequestPlan plan(layout, "", earlier);
    plan.StartCutting();
    AddStart(plan);
    for (size_t i = 0; !earlier.empty() && i < layout.sizes.size(); ++i)
        plan.Add("MODIFY_PARTITION", "/dev/mtd" + std::to_string(i));
    for (size_t i = 0; i < layout.written.size(); ++i)
        AddWritten(plan, layout, i);
    plan.Add("SYSCALL405", "0");
    return plan;
}

// A first run whose move of rd.gz fails, with zImage recorded over it, cut in its rollback: the
// directory goes back whole first, rewritten once, then each partition, whose entry it holds.
RequestPlan FailedRun()
{
    RequestPlan plan(kMoving, "MODIFY_PARTITION /dev/mtd2 1 EIO\n");
    AddStart(plan);
    AddWritten(plan, kMoving, 0);
    plan.Add("MODIFY_PARTITION", "/dev/mtd2");
    plan.StartCutting();
    plan.RestoreDirectory("/dev/mtd5", kMoving.sizes[5]);
    for (const char *szDevice : {"/dev/mtd1", "/dev/mtd2", "/dev/mtd3"})
        plan.Restore(szDevice);
    plan.Add("SYSCALL405", "0");
    return plan;
}

// A first run stopped by SIGTERM while it writes zImage over the moving layout: the writing
// ends and verifies, then the put-back, cut at each of its requests, after which the device
// reboots; or killed at each of its erases, which leave a partition torn, with a re-run in the
// same boot.
RequestPlan StoppedRunPlan()
{
    RequestPlan plan(kMoving, std::string(kStopFault) + "\n");
    AddStart(plan);
    for (size_t i = 0; i < kMoving.written.size(); ++i)
        AddWritten(plan, kMoving, i);
    plan.StartCutting();
    plan.RestoreDirectory("/dev/mtd5", kMoving.sizes[5]);
    for (const char *szDevice : {"/dev/mtd1", "/dev/mtd2", "/dev/mtd3"})
        plan.Restore(szDevice);
    plan.Add("SYSCALL405", "0");
    return plan;
}

std::vector<CutCase> StoppedRun(bool sameBoot)
{
    std::vector<CutCase> cases;
    for (CutCase c : StoppedRunPlan().Cases()) {
        c.sameBoot = sameBoot;
        if (!sameBoot || c.faults.find("\nMEMERASE ") != std::string::npos)
            cases.push_back(c);
    }
    return cases;
}

// The shrinking layout cut twice: first where rd.gz has its new place but not its entry, which
// leaves two blocks of no entry, then, after a reboot, at a sampled point of the re-run, which
// makes the clean run's requests again.
std::vector<CutCase> DoubleCuts()
{
    const RequestPlan first = CleanRun(kShrinking);
    std::vector<CutCase> cases;
    for (const CutCase &cut : first.Cases()) {
        if (cut.faults != "MODIFY_PARTITION /dev/mtd2 1 CUT\n")
            continue;
        // The cut's request is the AtNN-th of the first run's, and was counted.
        const auto made = static_cast<std::ptrdiff_t>(std::stoul(cut.name.substr(2)));
        const std::vector<std::string> earlier(first.Requests().begin(), first.Requests().begin() + made);
        for (CutCase second : CleanRun(kShrinking, earlier).Cases()) {
            second.name = cut.name + "_Then" + second.name;
            second.firstCut = cut.faults;
            cases.push_back(second);
        }
    }
    return cases;
}

// -------- the device --------

// The journal's requests from line first on, without the lines of other programs' writes and
// of reboots.
std::vector<std::string> JournalRequests(const std::string &journal, size_t first = 0)
{
    std::vector<std::string> requests;
    std::istringstream lines(journal);
    size_t number = 0;
    for (std::string line; std::getline(lines, line); ++number) {
        std::istringstream fields(line);
        std::string kind, device;
        fields >> kind >> device;
        if (number >= first && kind != "ABSORB" && kind != "REBOOT")
            requests.push_back(kind + " " + device);
    }
    return requests;
}

size_t LineCount(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

class FlashDevice {
public:
    explicit FlashDevice(const Layout &layout, std::vector<std::string> options = {}) : layout_(layout)
    {
        options.insert(options.end(), {"--archive-kib", "16", "--packages-kib", "4"});
        e2e::MakeDevice(box_, options);
        flashchip::MakeLayout(box_.Host("/sim/flash"), layout.block, layout.sizes);
        original_ = Chip();
    }

    sandbox::Sandbox &Box() { return box_; }
    std::string File(const std::string &path) const { return e2e::FileText(box_, path); }
    std::string Chip() const { return File("/sim/flash/chip"); }
    std::string Journal() const { return File("/sim/journal"); }

    // Runs the patch's program with this fault table (none when empty) and these arguments.
    sandbox::RunResult Run(const std::string &faults = "", const std::vector<std::string> &args = {})
    {
        fs::remove(box_.Host("/sim/faults"));
        if (!faults.empty())
            box_.WriteFile("/sim/faults", faults);
        std::vector<std::string> argv = {PatchPath("updater")};
        argv.insert(argv.end(), args.begin(), args.end());
        return box_.Run(argv);
    }

    // A run cut by the power at the request the fault table names, then the device started
    // again with what its flash holds.
    void CutAndReboot(const std::string &faults)
    {
        EXPECT_EQ(Run(faults).exitStatus, 137);
        box_.RebootDevice();
    }

    // Moves a file of the patch aside, or back.
    void SetAside(const std::string &name, bool aside)
    {
        const std::string path = box_.Host(PatchPath(name));
        if (aside)
            fs::rename(path, path + ".aside");
        else
            fs::rename(path + ".aside", path);
    }

    // Puts a directory in the place of an image, or the image back.
    void SetImageUnreadable(bool unreadable)
    {
        const std::string image = box_.Host(PatchPath(kRefusedImage));
        if (unreadable) {
            fs::rename(image, image + ".aside");
            fs::create_directory(image);
        } else {
            fs::remove(image);
            fs::rename(image + ".aside", image);
        }
    }

    // A backup folder's files and their bytes: the run's ("b@ckup"), or the one an interrupted
    // run left ("b@ckup.earlier").
    std::map<std::string, std::string> Backup(const std::string &folder = "b@ckup") const
    {
        std::map<std::string, std::string> files;
        const std::string dir = box_.Host(PatchPath(folder));
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(dir, error))
            files[entry.path().filename().string()] = testutil::ReadFile(entry.path());
        return files;
    }

    // Whether the folder holds every partition as the chip was made.
    void ExpectOriginalIn(const std::string &folder) const
    {
        const std::map<std::string, std::string> backup = Backup(folder);
        ASSERT_EQ(backup.size(), 6u) << folder;
        for (size_t i = 0; i < 6; ++i)
            EXPECT_TRUE(backup.at(std::string("mtd_") + kPartNames[i]) == OriginalWindow(i)) << folder << kPartNames[i];
    }

    bool ChipIsOriginal() const { return Chip() == original_; }

    // Each partition's window ("/dev/mtdN") and its bytes, where the FIS directory puts it.
    std::map<std::string, std::string> Partitions() const
    {
        std::map<std::string, std::string> windows;
        for (size_t i = 0; i < layout_.sizes.size(); ++i) {
            const std::string window = "/sim/dev/mtd" + std::to_string(i);
            windows[window] = File(window);
        }
        windows["directory"] = flashchip::ShowFis(box_.Host("/sim/flash"));
        return windows;
    }
    std::string Message() const { return File("/tmp/update.message"); }

    // No message advises a reboot unless the flash is as it was before the first run.
    void ExpectNoRebootAdviceOverATornFlash() const
    {
        const std::string message = Message();
        const bool advised = message.find(e2e::kRebootAdvice) != std::string::npos ||
                             message.find(kRestartAdvice) != std::string::npos;
        EXPECT_TRUE(!advised || ChipIsOriginal()) << message;
    }

    // A re-run on a device started again over a torn directory, whose kernel found no partition and
    // registered the whole chip as its only device: the re-run puts the recorded backup back
    // through it, each partition read back, ends 18 and asks for the reboot that lets the kernel
    // find the partitions again; after it, the device is as it was before the first run.
    void ExpectPutBackThroughTheWholeChip()
    {
        ASSERT_EQ(File("/sim/flash/geometry").find("part /dev/mtd1 "), std::string::npos);
        const sandbox::RunResult putBack = Run();
        EXPECT_EQ(putBack.exitStatus, 18) << ::testing::PrintToString(putBack.syslog);
        EXPECT_TRUE(putBack.Logged("through [/dev/mtd0]")) << ::testing::PrintToString(putBack.syslog);
        EXPECT_TRUE(putBack.Logged("refused once the flash was put back")) << ::testing::PrintToString(putBack.syslog);
        EXPECT_NE(Message().find(kRestartAdvice), std::string::npos) << Message();
        EXPECT_TRUE(ChipIsOriginal());
        box_.RebootDevice();
        EXPECT_NE(File("/sim/flash/geometry").find("part /dev/mtd5 "), std::string::npos);
        EXPECT_TRUE(ChipIsOriginal());
    }

    // A partition of the chip as it was made.
    std::string OriginalWindow(size_t index) const
    {
        uint32_t offset = 0;
        for (size_t i = 0; i < index; ++i)
            offset += layout_.sizes[i];
        return original_.substr(offset, layout_.sizes[index]);
    }

    // Writes into dir the chip and windows a clean run leaves: each image at its place followed by
    // erased bytes, the directory's entries of the three partitions rewritten.
    void WriteExpected(const std::string &dir, bool rebooted = false) const
    {
        std::string chip = original_;
        const uint32_t chipSize = ChipSize(layout_);
        char header[64];
        snprintf(header, sizeof(header), "chip 0x%x 0x%x 0x%x\n", kChipAddress, chipSize, layout_.block);
        std::string geometry = header;
        uint32_t base = kChipAddress;
        for (size_t i = 0; i < layout_.sizes.size(); ++i) {
            uint32_t size = layout_.sizes[i];
            for (const Written &written : layout_.written) {
                if (std::string("/dev/mtd") + std::to_string(i) != written.device)
                    continue;
                const std::string image = File(PatchPath(written.image));
                std::string bytes = image + std::string(written.size - image.size(), '\xff');
                chip.replace(written.base - kChipAddress, written.size, bytes);
                char *entry = &chip[FisOffset(layout_) + 256 * i];
                memcpy(entry + 16, &written.base, 4);
                memcpy(entry + 24, &written.size, 4);
                memcpy(entry + 32, &written.cbImage, 4);
                base = written.base;
                size = written.size;
            }
            char line[64];
            snprintf(line, sizeof(line), "part /dev/mtd%zu 0x%x 0x%x\n", i, base, size);
            geometry += line;
            base += size;
        }
        testutil::WriteFile(dir + "/chip", chip);
        testutil::WriteFile(dir + "/geometry", geometry + "lock " +
                                                   std::string(chipSize / layout_.block, rebooted ? '1' : '0') + "\n");
    }

    // The chip equals a clean run's, and its directory leaves no block to no entry; after a reboot,
    // whose kernel lays every window out again from the directory and locks every block.
    void ExpectCleanRunsChip(bool rebooted = false) const
    {
        const testutil::TempDir expected;
        WriteExpected(expected.path, rebooted);
        EXPECT_EQ(flashchip::Compare(expected.path, box_.Host("/sim/flash")), "");
        EXPECT_EQ(UnownedRanges(flashchip::ShowFis(box_.Host("/sim/flash"))), "");
    }

    // A run without faults after the interrupted ones: it ends 0 with a clean run's chip and
    // leaves no backup an interrupted run made.
    sandbox::RunResult ExpectCleanRun()
    {
        const sandbox::RunResult clean = Run();
        EXPECT_EQ(clean.exitStatus, 0) << ::testing::PrintToString(clean.syslog);
        ExpectCleanRunsChip();
        EXPECT_FALSE(box_.Exists(PatchPath("b@ckup.earlier")));
        return clean;
    }

private:
    // The ranges of the chip no entry of the directory (lines "NAME 0xBASE 0xSIZE 0xDATALEN")
    // covers, one line each.
    std::string UnownedRanges(const std::string &fis) const
    {
        std::vector<std::pair<uint64_t, uint64_t>> entries;
        std::istringstream lines(fis);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line.substr(line.find(" 0x")));
            std::string base, size;
            fields >> base >> size;
            entries.emplace_back(std::stoull(base, nullptr, 16), std::stoull(size, nullptr, 16));
        }
        std::sort(entries.begin(), entries.end());
        std::string unowned;
        auto add = [&unowned](uint64_t from, uint64_t to) {
            char line[48];
            snprintf(line, sizeof(line), "0x%llx-0x%llx\n", static_cast<unsigned long long>(from),
                     static_cast<unsigned long long>(to));
            unowned += line;
        };
        uint64_t covered = kChipAddress;
        for (const auto &[base, size] : entries) {
            if (base > covered)
                add(covered, base);
            covered = std::max(covered, base + size);
        }
        if (covered < uint64_t{kChipAddress} + ChipSize(layout_))
            add(covered, uint64_t{kChipAddress} + ChipSize(layout_));
        return unowned;
    }

    const Layout &layout_;
    sandbox::Sandbox box_;
    std::string original_;
};

// -------- the clean run --------

class FlashPowerCutPlan : public ::testing::TestWithParam<const Layout *> {};

// The plan of the matrix is the program's: a clean run makes exactly its requests and leaves the
// chip the matrix expects after a second run that ends 0.
TEST_P(FlashPowerCutPlan, IsWhatACleanRunDoes)
{
    FlashDevice device(*GetParam());
    const sandbox::RunResult run = device.Run();
    ASSERT_EQ(run.exitStatus, 0) << ::testing::PrintToString(run.syslog);
    EXPECT_EQ(JournalRequests(device.Journal()), CleanRun(*GetParam()).Requests());
    device.ExpectCleanRunsChip();
    // A run that ends with success leaves no backup.
    EXPECT_FALSE(device.Box().Exists(PatchPath("b@ckup")));
    EXPECT_FALSE(device.Box().Exists(PatchPath("b@ckup.earlier")));
}

std::string LayoutName(const ::testing::TestParamInfo<const Layout *> &info)
{
    static const char *const kNames[] = {"Moving", "Shrinking", "ShrinkingLargeBlocks", "ShrinkingTwoBlockDirectory"};
    return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Layouts, FlashPowerCutPlan,
                         ::testing::Values(&kMoving, &kShrinking, &kShrinkingLargeBlocks, &kShrinkingTwoBlockDirectory),
                         LayoutName);

// -------- the matrix --------

class FlashPowerCutMatrix : public ::testing::TestWithParam<CutCase> {};

TEST_P(FlashPowerCutMatrix, SecondRunWritesEverythingOrRefuses)
{
    const CutCase &c = GetParam();
    FlashDevice device(*c.layout);
    if (!c.firstCut.empty()) {
        device.CutAndReboot(c.firstCut);
    }
    EXPECT_EQ(device.Run(c.faults).exitStatus, 137);
    // The advice to reboot is given over a whole flash only.
    EXPECT_TRUE(device.Message().find(e2e::kRebootAdvice) == std::string::npos || device.ChipIsOriginal());
    if (!c.sameBoot)
        device.Box().RebootDevice();
    // A reboot after a cut that tore the directory finds no partition: the whole chip is the only
    // device. The re-run puts the recorded backup back through it and asks for the reboot that
    // lets the kernel find the partitions, after which the device is as before the first run.
    if (c.directory == Directory::Torn && !c.sameBoot)
        device.ExpectPutBackThroughTheWholeChip();
    const std::string cutChip = device.Chip();
    const std::map<std::string, std::string> cutBackup = device.Backup();
    // A directory that cannot be gone on from is put back from the recorded backup first.
    const bool repaired = c.directory == Directory::Overlapping || (c.directory == Directory::Torn && c.sameBoot);

    // A patch the device refuses: refused before the backup, whatever the cut left; a flash the
    // run cannot go on from is put back as the backup holds it first.
    device.SetImageUnreadable(true);
    const size_t journalLines = LineCount(device.Journal());
    const sandbox::RunResult refused = device.Run();
    EXPECT_EQ(refused.exitStatus, 20) << ::testing::PrintToString(refused.syslog);
    EXPECT_TRUE(refused.Logged(repaired ? "refused once the flash was put back" : "refused before any change"))
        << ::testing::PrintToString(refused.syslog);
    if (repaired) {
        EXPECT_TRUE(refused.Logged("it is put back first from the whole backup [/volume1/upd@te/" +
                                   std::string(c.firstCut.empty() ? "b@ckup" : "b@ckup.earlier") + "]"))
            << ::testing::PrintToString(refused.syslog);
        EXPECT_TRUE(device.ChipIsOriginal());
    } else {
        EXPECT_EQ(e2e::FlashChangeRequests(device.Journal(), journalLines), std::vector<std::string>{});
        EXPECT_TRUE(device.Chip() == cutChip);
    }
    EXPECT_TRUE(device.Backup() == cutBackup);
    device.SetImageUnreadable(false);

    const sandbox::RunResult second = device.Run();
    EXPECT_EQ(second.exitStatus, 0) << ::testing::PrintToString(second.syslog);
    device.ExpectCleanRunsChip();
    device.Box().RebootDevice();
    device.ExpectCleanRunsChip(true);
}

INSTANTIATE_TEST_SUITE_P(Update, FlashPowerCutMatrix, ::testing::ValuesIn(CleanRun(kMoving).Cases()), NameOfCase);
INSTANTIATE_TEST_SUITE_P(Rollback, FlashPowerCutMatrix, ::testing::ValuesIn(FailedRun().Cases()), NameOfCase);
INSTANTIATE_TEST_SUITE_P(Shrinking, FlashPowerCutMatrix, ::testing::ValuesIn(CleanRun(kShrinking).Cases()),
                         NameOfCase);
INSTANTIATE_TEST_SUITE_P(ShrinkingLargeBlocks, FlashPowerCutMatrix,
                         ::testing::ValuesIn(CleanRun(kShrinkingLargeBlocks).Cases()), NameOfCase);
INSTANTIATE_TEST_SUITE_P(ShrinkingTwoBlockDirectory, FlashPowerCutMatrix,
                         ::testing::ValuesIn(CleanRun(kShrinkingTwoBlockDirectory).Cases()), NameOfCase);
INSTANTIATE_TEST_SUITE_P(ShrinkingCutTwice, FlashPowerCutMatrix, ::testing::ValuesIn(DoubleCuts()), NameOfCase);
INSTANTIATE_TEST_SUITE_P(StoppedThenCut, FlashPowerCutMatrix, ::testing::ValuesIn(StoppedRun(false)), NameOfCase);
INSTANTIATE_TEST_SUITE_P(StoppedThenKilled, FlashPowerCutMatrix, ::testing::ValuesIn(StoppedRun(true)), NameOfCase);

// -------- a run stopped by a signal --------

// The writing ends and verifies; the put-back makes exactly the planned requests, which rewrite
// the FIS directory's block once (its one erase, no entry rewritten on its own); then, with the
// flash whole again, the run advises a reboot and leaves neither backup nor record.
TEST(FlashStoppedRun, PutsBackWithOneRewriteOfTheDirectory)
{
    FlashDevice device(kMoving);
    const sandbox::RunResult run = device.Run(std::string(kStopFault) + "\n");
    EXPECT_EQ(run.exitStatus, 23) << ::testing::PrintToString(run.syslog);
    EXPECT_EQ(JournalRequests(device.Journal()), StoppedRunPlan().Requests());
    EXPECT_TRUE(device.ChipIsOriginal());
    EXPECT_NE(device.Message().find(e2e::kRebootAdvice), std::string::npos) << device.Message();
    EXPECT_FALSE(device.Box().Exists(PatchPath("b@ckup")));
    EXPECT_FALSE(device.Box().Exists(kFlashRecord));
}

// Killed while it puts the flash back, the run leaves the message that the update must be run
// again before a reboot, never the advice to reboot.
TEST(FlashStoppedRun, KilledInThePutBackSaysToRunAgain)
{
    FlashDevice device(kMoving);
    // rd.gz's eighth erase is the put-back's, after seven of its writing.
    EXPECT_EQ(device.Run(std::string(kStopFault) + "\nMEMERASE /dev/mtd2 8 CUT\n").exitStatus, 137);
    EXPECT_NE(device.Journal().find("MEMERASE /dev/mtd5"), std::string::npos);
    EXPECT_FALSE(device.ChipIsOriginal());
    EXPECT_NE(device.Message().find(e2e::kRunAgainAdvice), std::string::npos) << device.Message();
    EXPECT_EQ(device.Message().find(e2e::kRebootAdvice), std::string::npos) << device.Message();
    // The same boot's re-run starts from the directory, not from the windows the killed run left.
    const sandbox::RunResult again = device.Run();
    EXPECT_EQ(again.exitStatus, 0) << ::testing::PrintToString(again.syslog);
    EXPECT_TRUE(again.Logged("the kernel's windows are set from the FIS directory"));
    device.ExpectCleanRunsChip();
}

// -------- an earlier backup --------

// A run cut while it writes zImage over the moving layout leaves rd.gz's first blocks
// overwritten and the directory old. The next run backs the damaged flash up, fails and rolls
// back to it; the backup the cut run made, the only whole copy of the old partitions, is kept.
TEST(FlashEarlierBackup, OutlivesAFailedRunAfterACut)
{
    FlashDevice device(kMoving);
    device.CutAndReboot("WRITE /dev/mtd1 10 CUT\n");
    const sandbox::RunResult failed = device.Run("MODIFY_FIS /dev/mtd5 2 EIO\n");
    EXPECT_EQ(failed.exitStatus, 20) << ::testing::PrintToString(failed.syslog);
    EXPECT_TRUE(failed.Logged("the backup [/volume1/upd@te/b@ckup] an interrupted run left is kept as "
                              "[/volume1/upd@te/b@ckup.earlier] until a run ends with success"))
        << ::testing::PrintToString(failed.syslog);
    device.ExpectOriginalIn("b@ckup.earlier");

    // A run that is refused keeps it and says where it is; one that ends with success removes it.
    device.SetImageUnreadable(true);
    const sandbox::RunResult refused = device.Run();
    EXPECT_EQ(refused.exitStatus, 20);
    EXPECT_TRUE(refused.Logged("the backup folder [/volume1/upd@te/b@ckup.earlier] of an interrupted earlier run is "
                               "kept"))
        << ::testing::PrintToString(refused.syslog);
    device.ExpectOriginalIn("b@ckup.earlier");
    device.SetImageUnreadable(false);
    device.ExpectCleanRun();
}

// An earlier folder that is not whole (a run cut while it made its backup) is no copy of
// anything: the whole backup of the cut run takes its place.
TEST(FlashEarlierBackup, OneThatIsNotWholeGivesWay)
{
    FlashDevice device(kMoving);
    device.CutAndReboot("WRITE /dev/mtd1 10 CUT\n");
    device.Box().WriteFile(PatchPath("b@ckup.earlier/mtd_FIS Directory"), device.OriginalWindow(5));
    const sandbox::RunResult failed = device.Run("MODIFY_FIS /dev/mtd5 2 EIO\n");
    EXPECT_EQ(failed.exitStatus, 20) << ::testing::PrintToString(failed.syslog);
    EXPECT_TRUE(failed.Logged("the earlier backup [/volume1/upd@te/b@ckup.earlier] is not whole: removed"))
        << ::testing::PrintToString(failed.syslog);
    device.ExpectOriginalIn("b@ckup.earlier");
}

// A run cut while it writes rd.gz, then after a reboot a run stopped by SIGTERM while it writes
// zImage (its 10th chunk, after the cut run's 20): the put-back restores the flash as it was
// before the cut, from the backup the record names, not the torn flash the second run found.
TEST(FlashEarlierBackup, AStoppedReRunPutsBackTheFlashBeforeTheCut)
{
    FlashDevice device(kShrinking);
    device.CutAndReboot("WRITE /dev/mtd2 5 CUT\n");
    const sandbox::RunResult stopped = device.Run("WRITE /dev/mtd1 30 SIGTERM\n");
    EXPECT_EQ(stopped.exitStatus, 23) << ::testing::PrintToString(stopped.syslog);
    EXPECT_TRUE(stopped.Logged("the flash is put back from the backup [/volume1/upd@te/b@ckup.earlier]"))
        << ::testing::PrintToString(stopped.syslog);
    EXPECT_TRUE(device.ChipIsOriginal());
    EXPECT_NE(device.Message().find(e2e::kRebootAdvice), std::string::npos) << device.Message();
    device.ExpectOriginalIn("b@ckup.earlier");

    device.ExpectCleanRun();
}

// The backup folders and every file in them are their owner's only, whatever the mask of the
// program that starts the run: after a cut, and after a second cut that set the first aside.
TEST(FlashBackupModes, OwnerOnlyWhateverTheMask)
{
    FlashDevice device(kShrinking);
    const std::vector<std::string> argv = {"/bin/sh", "-c", "umask 0; exec \"$0\"", PatchPath("updater")};
    const auto expectOwnerOnly = [&device](const std::string &folder) {
        struct stat st;
        ASSERT_EQ(stat(device.Box().Host(PatchPath(folder)).c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
        const std::map<std::string, std::string> files = device.Backup(folder);
        EXPECT_EQ(files.size(), 6u) << folder;
        for (const auto &[name, bytes] : files) {
            ASSERT_EQ(stat(device.Box().Host(PatchPath(folder + "/" + name)).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << folder << "/" << name;
        }
    };
    device.Box().WriteFile("/sim/faults", "WRITE /dev/mtd2 1 CUT\n");
    EXPECT_EQ(device.Box().Run(argv).exitStatus, 137);
    expectOwnerOnly("b@ckup");
    device.Box().RebootDevice();
    device.Box().WriteFile("/sim/faults", "WRITE /dev/mtd2 3 CUT\n");
    EXPECT_EQ(device.Box().Run(argv).exitStatus, 137);
    expectOwnerOnly("b@ckup");
    expectOwnerOnly("b@ckup.earlier");
}

// A cut between the move of "b@ckup" aside and the record's line that follows it leaves the record
// naming "b@ckup": the next run finds the folder aside, records its new place before it makes
// "b@ckup" again, and a put-back restores from it.
TEST(FlashEarlierBackup, ARecordNamingTheOldPlaceFollowsTheFolder)
{
    FlashDevice device(kShrinking);
    device.CutAndReboot("WRITE /dev/mtd2 1 CUT\n");
    fs::rename(device.Box().Host(PatchPath("b@ckup")), device.Box().Host(PatchPath("b@ckup.earlier")));
    const sandbox::RunResult stopped = device.Run("WRITE /dev/mtd1 30 SIGTERM\n");
    EXPECT_EQ(stopped.exitStatus, 23) << ::testing::PrintToString(stopped.syslog);
    EXPECT_TRUE(stopped.Logged("the flash is put back from the backup [/volume1/upd@te/b@ckup.earlier]"))
        << ::testing::PrintToString(stopped.syslog);
    EXPECT_TRUE(device.ChipIsOriginal());
    device.ExpectOriginalIn("b@ckup.earlier");
}

// A torn directory: the re-run says the directory cannot be read and names its copy, then puts
// the flash back through the whole chip and ends 18, asking for a reboot.
TEST(FlashEarlierBackup, TornDirectoryNamesItsCopy)
{
    FlashDevice device(kMoving);
    device.CutAndReboot("MODIFY_FIS /dev/mtd5 1 CUT\n");
    const sandbox::RunResult refused = device.Run();
    EXPECT_EQ(refused.exitStatus, 18);
    EXPECT_TRUE(refused.Logged("the FIS directory [/dev/mtd5] cannot be read"))
        << ::testing::PrintToString(refused.syslog);
    EXPECT_TRUE(refused.Logged("the backup file [/volume1/upd@te/b@ckup/mtd_FIS Directory] holds the FIS directory"))
        << ::testing::PrintToString(refused.syslog);
}

// -------- a re-run that repairs from the record --------

// A run killed or cut where it leaves a FIS directory no run can go on from: killed while its
// put-back after a stop signal erased the directory's block (which it leaves empty), or while
// zImage is recorded over rd.gz, which has not moved yet. The re-run puts the whole backup the
// record names back first, the directory and then every partition, each read back, then writes
// the patch and ends 0: its flash is whole, and the kernel finds it whole after a reboot. After
// a reboot over the torn directory, the whole chip is the only device: the re-run puts the backup
// back through it and asks for a reboot, after which the next run ends 0; a cut during that
// put-back is repaired by the run after the next reboot.
struct RepairCase {
    std::string name;
    std::string faults;                  // of the run that is killed or cut, on the moving layout
    bool reboot;                         // a power cut: the device starts again before the re-run
    std::vector<std::string> chipCuts{}; // re-runs cut while they put back through the whole chip
    bool throughChip = false;            // the re-run then puts back through the whole chip
};

class FlashReRunRepairs : public ::testing::TestWithParam<RepairCase> {};

TEST_P(FlashReRunRepairs, PutsTheRecordedBackupBackFirstAndEndsWithTheNewImages)
{
    const RepairCase &c = GetParam();
    FlashDevice device(kMoving);
    EXPECT_EQ(device.Run(c.faults).exitStatus, 137);
    device.ExpectNoRebootAdviceOverATornFlash();
    if (c.reboot)
        device.Box().RebootDevice();
    for (const std::string &cut : c.chipCuts) {
        EXPECT_EQ(device.Run(cut).exitStatus, 137);
        device.ExpectNoRebootAdviceOverATornFlash();
        device.Box().RebootDevice();
    }
    if (c.throughChip)
        device.ExpectPutBackThroughTheWholeChip();
    const sandbox::RunResult again = device.Run();
    EXPECT_EQ(again.exitStatus, 0) << ::testing::PrintToString(again.syslog);
    const bool repairedFirst = c.chipCuts.empty() && !c.throughChip;
    EXPECT_EQ(again.Logged("the flash is not in a state the run can go on from: it is put back first from the "
                           "whole backup [/volume1/upd@te/b@ckup] of an interrupted update"),
              repairedFirst)
        << ::testing::PrintToString(again.syslog);
    EXPECT_EQ(again.Logged("the flash is put back from the backup [/volume1/upd@te/b@ckup] and read back"),
              repairedFirst)
        << ::testing::PrintToString(again.syslog);
    device.ExpectCleanRunsChip();
    EXPECT_FALSE(device.Box().Exists(PatchPath("b@ckup")));
    EXPECT_FALSE(device.Box().Exists(PatchPath("b@ckup.earlier")));
    device.Box().RebootDevice();
    device.ExpectCleanRunsChip(true);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, FlashReRunRepairs,
    ::testing::Values(
        // SIGTERM during rd.gz's writing starts the put-back; its first erase of the directory's
        // block is its rewrite of the directory.
        RepairCase{"KilledWhileThePutBackRewritesTheDirectory", "WRITE /dev/mtd2 1 SIGTERM\nMEMERASE /dev/mtd5 1 CUT\n",
                   false},
        RepairCase{"KilledWhilePartitionsMove", "MODIFY_PARTITION /dev/mtd2 1 CUT\n", false},
        RepairCase{"CutWhilePartitionsMove", "MODIFY_PARTITION /dev/mtd2 1 CUT\n", true},
        // The same cut, then a reboot whose kernel finds no directory.
        RepairCase{"CutWhileThePutBackRewritesTheDirectory", "WRITE /dev/mtd2 1 SIGTERM\nMEMERASE /dev/mtd5 1 CUT\n",
                   true, {}, true},
        // The put-back through the whole chip cut in its turn: while it rewrites the directory,
        // which the next reboot finds torn again; while it rewrites zImage, after the directory,
        // which the next reboot finds whole, over a torn zImage.
        RepairCase{"CutAgainWhileThePutBackThroughTheChipRewritesTheDirectory",
                   "WRITE /dev/mtd2 1 SIGTERM\nMEMERASE /dev/mtd5 1 CUT\n", true, {"MEMERASE /dev/mtd0 1 CUT\n"},
                   true},
        RepairCase{"CutAgainWhileThePutBackThroughTheChipRewritesAPartition",
                   "WRITE /dev/mtd2 1 SIGTERM\nMEMERASE /dev/mtd5 1 CUT\n", true, {"WRITE /dev/mtd0 8 CUT\n"},
                   false}),
    NameOfCase);

// A put-back through the whole chip whose writes store nothing (each answers success) reads each
// part back: the re-run says that the flash could not be put back, advises no restart, and the
// next run, whose writes store, puts it back through the chip as if nothing had happened.
TEST(FlashReRunRepairs, ReadsBackWhatItPutsBackThroughTheWholeChip)
{
    FlashDevice device(kMoving);
    EXPECT_EQ(device.Run("WRITE /dev/mtd2 1 SIGTERM\nMEMERASE /dev/mtd5 1 CUT\n").exitStatus, 137);
    device.Box().RebootDevice();
    const sandbox::RunResult unwritten = device.Run("WRITE /dev/mtd0 * STALE\n");
    EXPECT_EQ(unwritten.exitStatus, 18) << ::testing::PrintToString(unwritten.syslog);
    EXPECT_TRUE(unwritten.Logged("through [/dev/mtd0]")) << ::testing::PrintToString(unwritten.syslog);
    EXPECT_FALSE(unwritten.Logged("and read back")) << ::testing::PrintToString(unwritten.syslog);
    EXPECT_TRUE(unwritten.Logged("the flash could not be put back from the backup [/volume1/upd@te/b@ckup]"))
        << ::testing::PrintToString(unwritten.syslog);
    EXPECT_NE(device.Message().find(kNotRepairedMessage), std::string::npos) << device.Message();
    EXPECT_EQ(device.Message().find(kRestartAdvice), std::string::npos) << device.Message();
    device.ExpectPutBackThroughTheWholeChip();
}

// A recorded backup that is not whole, with no copy of the directory beside the record, cannot
// repair a directory that cannot be read: the re-run refuses, the flash as it found it, and its
// message says what to do. Whichever copy of the backup lost its bytes: a partition's, or the last
// the directory names, the directory's own.
struct ShortCopyCase {
    const char *name;
    const char *copy; // the file of "b@ckup" cut short
};

class FlashReRunRefuses : public ::testing::TestWithParam<ShortCopyCase> {};

TEST_P(FlashReRunRefuses, WhenTheRecordedBackupIsNotWhole)
{
    FlashDevice device(kMoving);
    EXPECT_EQ(device.Run("WRITE /dev/mtd2 1 SIGTERM\nMEMERASE /dev/mtd5 1 CUT\n").exitStatus, 137);
    fs::resize_file(device.Box().Host(PatchPath(std::string("b@ckup/") + GetParam().copy)), 0x1000);
    fs::remove(device.Box().Host(kDirectoryCopy));
    const std::string cutChip = device.Chip();
    const size_t journalLines = LineCount(device.Journal());
    const sandbox::RunResult refused = device.Run();
    EXPECT_EQ(refused.exitStatus, 18) << ::testing::PrintToString(refused.syslog);
    EXPECT_TRUE(refused.Logged("the run record names [/volume1/upd@te/b@ckup], which is no whole backup of the flash"))
        << ::testing::PrintToString(refused.syslog);
    EXPECT_NE(device.Message().find(kNotRepairedMessage), std::string::npos) << device.Message();
    EXPECT_EQ(e2e::FlashChangeRequests(device.Journal(), journalLines), std::vector<std::string>{});
    EXPECT_TRUE(device.Chip() == cutChip);
}

INSTANTIATE_TEST_SUITE_P(Copies, FlashReRunRefuses,
                         ::testing::Values(ShortCopyCase{"RdGz", "mtd_rd.gz"},
                                           ShortCopyCase{"FisDirectory", "mtd_FIS Directory"}),
                         NameOfCase);

// A patch that brings a new bootloader: the run writes "RedBoot.msys" into the bootloader
// partition, then a power cut comes while it writes zImage. The bootloader partition then holds
// the patch's image, which the re-run does not write again: it is done, not a partition the
// interrupted run left torn, and the re-run completes the update.
TEST(FlashReRunRepairs, CompletesAnUpdateThatWroteItsBootloader)
{
    const std::string bootloader = "a new bootloader";
    FlashDevice device(kShrinking, {"--extra", "RedBoot.msys=" + bootloader});
    device.CutAndReboot("WRITE /dev/mtd1 1 CUT\n");
    const std::string window = device.File("/sim/dev/mtd0");
    ASSERT_EQ(window.substr(0, bootloader.size()), bootloader);
    const sandbox::RunResult again = device.Run();
    EXPECT_EQ(again.exitStatus, 0) << ::testing::PrintToString(again.syslog);
    EXPECT_TRUE(again.Logged("Skipping RedBoot.msys due to the checksum matches"))
        << ::testing::PrintToString(again.syslog);
    EXPECT_EQ(device.File("/sim/dev/mtd0"), window);
    for (const Written &written : kShrinking.written) {
        const std::string image = device.File(PatchPath(written.image));
        EXPECT_EQ(device.File(std::string("/sim") + written.device).substr(0, image.size()), image) << written.image;
    }
    EXPECT_FALSE(device.Box().Exists(PatchPath("b@ckup")));
}

// -------- a record that is not believed --------

// A flash record is believed only when it names one of the program's own folders of the patch
// directory holding a whole backup. One that names a "b@ckup.earlier" that is gone, a "b@ckup"
// that lost a partition's bytes, or a folder of another name that holds a whole copy (anyone may
// have made or changed it) is never restored from: a run whose every write of rd.gz fails puts
// back what it changed from its own backup, ends 20 with the flash as it found it, says so and
// what to do; a clean run after it ends 0 with the new images.
struct UnbelievedCase {
    std::string name;
    std::vector<std::string> cuts;  // runs cut, each followed by a reboot
    std::string removed;            // a folder or a file of the patch directory taken away
    std::string named;              // the folder the record names
    bool copied = false;            // named is made a whole copy of "b@ckup", its vendor's bytes changed
};

// The patch directory's folder named made a whole copy of the recorded "b@ckup", with other bytes
// for the vendor partition, and the flash's record made to name it.
void RecordAChangedCopy(const sandbox::Sandbox &box, const std::string &named)
{
    const std::string copy = box.Host(PatchPath(named));
    fs::copy(box.Host(PatchPath("b@ckup")), copy, fs::copy_options::recursive);
    std::string vendor = testutil::ReadFile(copy + "/mtd_vendor");
    ASSERT_FALSE(vendor.empty());
    vendor[0] = static_cast<char>(~vendor[0]);
    testutil::WriteFile(copy + "/mtd_vendor", vendor);
    const std::string record = box.Host(kFlashRecord);
    const std::string text = testutil::ReadFile(record);
    const std::string line = "flash " + PatchPath("b@ckup") + "\n";
    ASSERT_EQ(text.substr(0, line.size()), line);
    testutil::WriteFile(record, "flash " + PatchPath(named) + "\n" + text.substr(line.size()));
}

class FlashRecordNotBelieved : public ::testing::TestWithParam<UnbelievedCase> {};

TEST_P(FlashRecordNotBelieved, PutsBackOnlyWhatTheRunChangedAndSaysWhatToDo)
{
    const UnbelievedCase &c = GetParam();
    FlashDevice device(kShrinking);
    for (const std::string &cut : c.cuts)
        device.CutAndReboot(cut);
    if (!c.removed.empty())
        fs::remove_all(device.Box().Host(PatchPath(c.removed)));
    if (c.copied)
        RecordAChangedCopy(device.Box(), c.named);
    const std::map<std::string, std::string> before = device.Partitions();
    const sandbox::RunResult failed = device.Run("WRITE /dev/mtd2 * EIO\n");
    EXPECT_EQ(failed.exitStatus, 20) << ::testing::PrintToString(failed.syslog);
    EXPECT_TRUE(failed.Logged("the run record names [/volume1/upd@te/" + c.named +
                              "], which is no whole backup of the flash in this patch directory: it is never used "
                              "for a put-back"))
        << ::testing::PrintToString(failed.syslog);
    // The folder is said to be gone only when it is.
    const std::string lost = "the backup [/volume1/upd@te/" + c.named + "] that the run record names for the flash " +
                             (c.removed == c.named ? "is gone" : "is not the program's own whole backup") +
                             ": the flash may be torn";
    EXPECT_TRUE(failed.Logged(lost)) << lost << " not in " << ::testing::PrintToString(failed.syslog);
    EXPECT_TRUE(failed.Logged("the flash is put back from the backup [/volume1/upd@te/b@ckup]"))
        << ::testing::PrintToString(failed.syslog);
    EXPECT_TRUE(device.Partitions() == before);
    EXPECT_NE(device.Message().find(e2e::kRunAgainAdvice), std::string::npos) << device.Message();

    device.ExpectCleanRun();
}

INSTANTIATE_TEST_SUITE_P(
    Records, FlashRecordNotBelieved,
    ::testing::Values(
        // The second cut run set the first one's backup aside and recorded it there.
        UnbelievedCase{"AMissingEarlierBackup", {"WRITE /dev/mtd2 1 CUT\n", "WRITE /dev/mtd2 3 CUT\n"},
                       "b@ckup.earlier", "b@ckup.earlier"},
        UnbelievedCase{"ABackupThatLostAPartition", {"WRITE /dev/mtd2 1 CUT\n"}, "b@ckup/mtd_vendor", "b@ckup"},
        UnbelievedCase{"AWholeCopyOfAnotherName", {"WRITE /dev/mtd2 1 CUT\n"}, "", "b@ckup.copy", true}),
    NameOfCase);

// -------- a run that does not write the flash after a cut --------

// A cut at the first write of rd.gz (the shrinking layout, whose directory stays sound) leaves a
// torn flash and the run record naming the backup. A next run that does not write the flash ends
// as it ends, but removes no backup it did not make: a whole copy of the flash as it was before
// the first run is left; one whose patch brings no image for the torn rd.gz is refused before any
// change rather than end with success over it. A clean run after it ends 0 with the new images
// and removes the backups, each named in the log.
struct NoWriteCase {
    std::string name;
    std::vector<std::string> args;
    std::string faults;
    std::vector<std::string> aside; // files of the patch set aside for the run
    bool noFlashMarker;             // the patch says it leaves the flash alone
    int code;
    std::string keptIn; // the folder that holds the flash as it was
    std::string logged; // a line the run logs, "" for none
    std::string message = ""; // a sentence the run leaves in the message file, "" for none
};

// The refusal of a run whose patch brings no image for a partition the cut run changed.
std::string NotAsBackedUp(const std::string &partition)
{
    return "the partition [" + partition +
           "] is not as the backup [/volume1/upd@te/b@ckup] of an interrupted update holds it, and the patch brings "
           "no image for it";
}

// Its message: what is torn, not to reboot, and what to do.
std::string NotAsBackedUpMessage(const std::string &partition)
{
    return "extramsg=\"The update was refused: the flash partition " + partition +
           " is not as the backup of an interrupted update holds it, and this update brings no image for it. Do not "
           "reboot the system: run the interrupted update again, or restore the partition from the backup folder "
           "/volume1/upd@te/b@ckup.\"\n";
}

// The message of any other failure over a flash a cut left torn.
constexpr const char *kUnfinishedFlashMessage =
    "extramsg=\"The update failed, and the flash is still as an unfinished update left it, maybe torn. Do not reboot "
    "the system: mend the cause the system log names, then run the update again.\"\n";

class FlashNotWrittenAfterACut : public ::testing::TestWithParam<NoWriteCase> {};

TEST_P(FlashNotWrittenAfterACut, KeepsTheBackupOfTheWholeFlash)
{
    const NoWriteCase &c = GetParam();
    FlashDevice device(kShrinking);
    device.CutAndReboot("WRITE /dev/mtd2 1 CUT\n");
    const std::string cutChip = device.Chip();
    for (const std::string &name : c.aside)
        device.SetAside(name, true);
    if (c.noFlashMarker)
        device.Box().WriteFile(PatchPath("noflashupdate"), "");
    const sandbox::RunResult run = device.Run(c.faults, c.args);
    EXPECT_EQ(run.exitStatus, c.code) << ::testing::PrintToString(run.syslog);
    if (!c.logged.empty()) {
        EXPECT_TRUE(run.Logged(c.logged)) << ::testing::PrintToString(run.syslog);
        EXPECT_TRUE(device.Chip() == cutChip);
    }
    EXPECT_FALSE(device.ChipIsOriginal());
    if (c.message.starts_with("extramsg="))
        EXPECT_EQ(device.Message(), c.message);
    else
        EXPECT_NE(device.Message().find(c.message), std::string::npos) << device.Message();
    device.ExpectOriginalIn(c.keptIn);
    EXPECT_TRUE(device.Box().Exists(kFlashRecord));
    for (const std::string &name : c.aside)
        device.SetAside(name, false);
    fs::remove(device.Box().Host(PatchPath("noflashupdate")));

    const sandbox::RunResult clean = device.ExpectCleanRun();
    EXPECT_FALSE(device.Box().Exists(PatchPath("b@ckup")));
    for (const char *szFolder : {"b@ckup", "b@ckup.earlier"})
        EXPECT_TRUE(clean.Logged(std::string("the backup folder [/volume1/upd@te/") + szFolder + "] is removed"))
            << ::testing::PrintToString(clean.syslog);
    EXPECT_FALSE(device.Box().Exists(kFlashRecord));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FlashNotWrittenAfterACut,
    ::testing::Values(NoWriteCase{"NoFlashUpdate", {}, "", {}, true, 0, "b@ckup", ""},
                      // The cut run wrote zImage whole before it tore rd.gz.
                      NoWriteCase{"NoImages", {}, "", {"zImage", "rd.bin", "vendor"}, false, 20, "b@ckup",
                                  NotAsBackedUp("zImage"), NotAsBackedUpMessage("zImage")},
                      NoWriteCase{"NoImageForTheTornPartition", {}, "", {"rd.bin"}, false, 20, "b@ckup",
                                  NotAsBackedUp("rd.gz"), NotAsBackedUpMessage("rd.gz")},
                      // The group update's first write of zImage (after the cut run's 20) fails
                      // three times, after its erase.
                      NoWriteCase{"GroupUpdateWhoseWritesFail", {"-g"}, "WRITE /dev/mtd1 21-23 EIO\n", {}, false, 20,
                                  "b@ckup", "", kUnfinishedFlashMessage},
                      // The flash driver refuses its buffer (the cut run took it once): over the torn
                      // flash the user is told to run the update again, never to reboot.
                      NoWriteCase{"FlashBufferRefused", {}, "SYSCALL405 1 2 EBUSY\n", {}, false, 23, "b@ckup",
                                  "fail to malloc mtd driver buffer, error = 16", e2e::kRunAgainAdvice}),
    NameOfCase);

// -------- the copy of the FIS directory --------

// Every run keeps the FIS directory as it was before its first change of it beside the run
// record, whatever its mode. A cut that leaves a directory no run can go on from (torn while the
// kernel rewrites an entry, or overlapping while a partition moves) where no whole backup is there
// (a group update keeps none; a full run's is gone with a patch unpacked anew) is repaired from
// that copy: the re-runs the program's messages ask for, each after the reboot it asks for, end 0
// within three runs with every image new, and leave neither copy nor record.
enum class Unpacked { Never, BeforeTheCut, AfterTheCut };

struct DirectoryCopyCase {
    std::string name;
    const Layout *layout;
    bool emmc;                     // the device boots from its eMMC
    std::vector<std::string> args; // of the run that is cut and of every re-run
    std::string firstCut;          // a full run cut before it, "" for none
    std::string cut;               // the run cut or killed
    Unpacked unpacked;             // when the patch is unpacked anew
};

// The copy is the program's own: a regular file of mode 0600 with a single link, named with its
// size and checksum in the flash's record.
void ExpectOwnCopy(const sandbox::Sandbox &box)
{
    struct stat st;
    ASSERT_EQ(lstat(box.Host(kDirectoryCopy).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(e2e::RecordLine(box, kFlashRecord, "directory").rfind(std::string("directory ") + kDirectoryCopy + " " +
                                                                         std::to_string(st.st_size) + " ",
                                                                     0),
              0u)
        << e2e::FileText(box, kFlashRecord);
}

// The patch directory as it was unpacked, and that directory unpacked anew (whatever the runs
// left in it goes).
class UnpackedPatch {
public:
    explicit UnpackedPatch(const sandbox::Sandbox &box) : box_(box)
    {
        fs::copy(box.Host(e2e::kPatchDir), download_.path, fs::copy_options::recursive);
    }
    void UnpackAnew() const
    {
        fs::remove_all(box_.Host(e2e::kPatchDir));
        fs::copy(download_.path, box_.Host(e2e::kPatchDir), fs::copy_options::recursive);
    }

private:
    const sandbox::Sandbox &box_;
    testutil::TempDir download_;
};

// Runs the update again as its messages ask, up to three times: after a message that asks for a
// reboot first, the device starts again. The last run's result; whether a run put the directory
// back from its copy.
sandbox::RunResult FollowTheMessages(FlashDevice &device, const std::vector<std::string> &args, bool &fromCopy)
{
    fromCopy = false;
    sandbox::RunResult run;
    for (int attempt = 0; attempt < 3; ++attempt) {
        run = device.Run("", args);
        fromCopy = fromCopy || run.Logged(std::string("put back first from the copy [") + kDirectoryCopy + "]");
        if (run.exitStatus == 0)
            break;
        const std::string message = device.Message();
        const bool reboot = message.find(kRestartAdvice) != std::string::npos;
        EXPECT_TRUE(reboot || message.find(e2e::kRunAgainAdvice) != std::string::npos)
            << "exit " << run.exitStatus << ", message: " << message << ::testing::PrintToString(run.syslog);
        if (!reboot && message.find(e2e::kRunAgainAdvice) == std::string::npos)
            break;
        if (reboot)
            device.Box().RebootDevice();
    }
    return run;
}

class FlashDirectoryCopy : public ::testing::TestWithParam<DirectoryCopyCase> {};

TEST_P(FlashDirectoryCopy, RepairsACutThatNoBackupCanRepair)
{
    const DirectoryCopyCase &c = GetParam();
    FlashDevice device(*c.layout, c.emmc ? std::vector<std::string>{"--conf", "support_emmc_boot=yes"}
                                         : std::vector<std::string>{});
    const std::string bootImage =
        c.emmc ? e2e::AttachBootImage(device.Box(), "/dev/sda4", e2e::WholeOldBootFiles(), "2M") : "";
    if (c.emmc && bootImage.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    const UnpackedPatch patch(device.Box());
    if (!c.firstCut.empty())
        device.CutAndReboot(c.firstCut);
    if (c.unpacked == Unpacked::BeforeTheCut)
        patch.UnpackAnew();
    EXPECT_EQ(device.Run(c.cut, c.args).exitStatus, 137);
    ExpectOwnCopy(device.Box());
    device.Box().RebootDevice();
    if (c.unpacked == Unpacked::AfterTheCut)
        patch.UnpackAnew();

    bool fromCopy = false;
    const sandbox::RunResult last = FollowTheMessages(device, c.args, fromCopy);
    EXPECT_EQ(last.exitStatus, 0) << ::testing::PrintToString(last.syslog);
    EXPECT_TRUE(fromCopy);
    device.ExpectCleanRunsChip();
    if (c.emmc) {
        EXPECT_TRUE(e2e::ImageFiles(bootImage) ==
                    e2e::InstalledBootFiles(device.Box(), e2e::kPatchDir, false, e2e::WholeOldBootFiles()))
            << e2e::Describe(e2e::ImageFiles(bootImage));
    }
    EXPECT_FALSE(device.Box().Exists(kFlashRecord));
    EXPECT_FALSE(device.Box().Exists(kDirectoryCopy));
    EXPECT_TRUE(last.Logged(std::string("the copy [") + kDirectoryCopy + "] of the FIS directory is removed"))
        << ::testing::PrintToString(last.syslog);
    device.Box().RebootDevice();
    device.ExpectCleanRunsChip(true);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, FlashDirectoryCopy,
    ::testing::Values(
        DirectoryCopyCase{"GroupUpdateCutInTheDirectorysRewrite", &kShrinking, false, {"-g"}, "",
                          "MODIFY_FIS /dev/mtd5 1 CUT\n", Unpacked::Never},
        DirectoryCopyCase{"GroupUpdateCutInTheDirectorysRewriteOnAnEmmcDevice", &kShrinking, true, {"-g"}, "",
                          "MODIFY_FIS /dev/mtd5 1 CUT\n", Unpacked::Never},
        // zImage is recorded over rd.gz, which has not moved yet.
        DirectoryCopyCase{"GroupUpdateCutWhileAPartitionMoves", &kMoving, false, {"-g"}, "",
                          "MODIFY_PARTITION /dev/mtd2 1 CUT\n", Unpacked::Never},
        // The first run recorded zImage's entry before its cut: the second's first entry is the
        // second of the sandbox.
        DirectoryCopyCase{"FullRunWhoseBackupIsGoneCutAtItsFirstDirectoryChange", &kShrinking, false, {},
                          "WRITE /dev/mtd2 1 CUT\n", "MODIFY_FIS /dev/mtd5 2 CUT\n", Unpacked::BeforeTheCut},
        DirectoryCopyCase{"PutBackCutInItsDirectoryEraseThenPatchUnpackedAnew", &kMoving, false, {}, "",
                          "WRITE /dev/mtd2 1 SIGTERM\nMEMERASE /dev/mtd5 1 CUT\n", Unpacked::AfterTheCut}),
    NameOfCase);

// A copy that is not the program's own whole copy as its record line describes it is never put
// back: the group update cut in the directory's rewrite is refused with 18 on the rebooted device,
// the flash as it found it, and the message tells the user to restore the flash by hand, never to
// run the update again, which would refuse the same way.
struct SpoiledCopyCase {
    std::string name;
    void (*spoil)(const std::string &copy);
};

void FlipAByte(const std::string &copy)
{
    std::string bytes = testutil::ReadFile(copy);
    ASSERT_FALSE(bytes.empty());
    bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
    testutil::WriteFile(copy, bytes);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
}

class FlashDirectoryCopyNotBelieved : public ::testing::TestWithParam<SpoiledCopyCase> {};

TEST_P(FlashDirectoryCopyNotBelieved, IsNeverPutBack)
{
    FlashDevice device(kShrinking);
    EXPECT_EQ(device.Run("MODIFY_FIS /dev/mtd5 1 CUT\n", {"-g"}).exitStatus, 137);
    device.Box().RebootDevice();
    GetParam().spoil(device.Box().Host(kDirectoryCopy));
    const std::string cutChip = device.Chip();
    const size_t journalLines = LineCount(device.Journal());
    const sandbox::RunResult refused = device.Run("", {"-g"});
    EXPECT_EQ(refused.exitStatus, 18) << ::testing::PrintToString(refused.syslog);
    EXPECT_EQ(e2e::FlashChangeRequests(device.Journal(), journalLines), std::vector<std::string>{});
    EXPECT_TRUE(device.Chip() == cutChip);
    const std::string message = device.Message();
    EXPECT_NE(message.find("restore the flash by hand"), std::string::npos) << message;
    EXPECT_EQ(message.find(e2e::kRunAgainAdvice), std::string::npos) << message;
    EXPECT_EQ(message.find(kRestartAdvice), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Copies, FlashDirectoryCopyNotBelieved,
    ::testing::Values(
        SpoiledCopyCase{"Gone", [](const std::string &copy) { fs::remove(copy); }},
        SpoiledCopyCase{"AByteChanged", FlipAByte},
        SpoiledCopyCase{"Shortened", [](const std::string &copy) { fs::resize_file(copy, 0x8000); }},
        SpoiledCopyCase{"OthersMayWriteIt",
                        [](const std::string &copy) { fs::permissions(copy, fs::perms::others_write, fs::perm_options::add); }},
        SpoiledCopyCase{"ASecondLink", [](const std::string &copy) { fs::create_hard_link(copy, copy + ".link"); }},
        SpoiledCopyCase{"AnotherUsersFile", [](const std::string &copy) { ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0); }}),
    NameOfCase);

// Whatever stands at the copy's name before the run (a link to a file of root's) is replaced, never
// written through: the run makes its copy anew, and repairs from it.
TEST(FlashDirectoryCopyPlanted, ALinkAtItsNameIsReplaced)
{
    FlashDevice device(kShrinking);
    device.Box().WriteFile("/volume1/kept", "root's own file", 0600);
    fs::create_symlink("/volume1/kept", device.Box().Host(kDirectoryCopy));
    EXPECT_EQ(device.Run("MODIFY_FIS /dev/mtd5 1 CUT\n", {"-g"}).exitStatus, 137);
    device.Box().RebootDevice();
    EXPECT_EQ(device.File("/volume1/kept"), "root's own file");
    ExpectOwnCopy(device.Box());
    bool fromCopy = false;
    EXPECT_EQ(FollowTheMessages(device, {"-g"}, fromCopy).exitStatus, 0);
    EXPECT_TRUE(fromCopy);
    device.ExpectCleanRunsChip();
}

// A partition a group update was about to write when it was cut is torn for all any run knows, and
// no backup holds it: a patch that brings no image for it is refused before it writes anything,
// the message names the partition and asks for the interrupted update's own patch, and that
// patch then ends 0 with every image new. Cut in a write; in the directory's rewrite, which is put
// back from its copy first (after the reboot that a put-back through the whole chip asks for); or
// while a partition moves, whose overlapping directory the refused run puts back first.
constexpr const char *kRefusedBeforeAnyChange = "refused before any change: the flash is left as it is";

struct TornWithoutImageCase {
    std::string name;
    const Layout *layout;
    std::string cut;
    std::string refusal; // the refusal's last line
};

class FlashTornPartitionWithoutItsImage : public ::testing::TestWithParam<TornWithoutImageCase> {};

TEST_P(FlashTornPartitionWithoutItsImage, IsRefusedAndTheMessageSaysWhichPatchMakesItWhole)
{
    FlashDevice device(*GetParam().layout);
    EXPECT_EQ(device.Run(GetParam().cut, {"-g"}).exitStatus, 137);
    device.Box().RebootDevice();
    device.SetAside("rd.bin", true);
    sandbox::RunResult refused = device.Run("", {"-g"});
    if (refused.exitStatus == 18 && device.Message().find(kRestartAdvice) != std::string::npos) {
        device.Box().RebootDevice();
        refused = device.Run("", {"-g"});
    }
    EXPECT_EQ(refused.exitStatus, 20) << ::testing::PrintToString(refused.syslog);
    EXPECT_TRUE(refused.Logged("the partition [rd.gz] was being written by an interrupted update that no whole "
                               "backup holds, and the patch brings no image for it"))
        << ::testing::PrintToString(refused.syslog);
    EXPECT_FALSE(refused.Logged("Try to Erase MTD Partition")) << ::testing::PrintToString(refused.syslog);
    EXPECT_TRUE(refused.Logged(GetParam().refusal)) << ::testing::PrintToString(refused.syslog);
    const std::string message = device.Message();
    EXPECT_NE(message.find("the partition rd.gz, which no backup holds whole"), std::string::npos) << message;
    EXPECT_EQ(message.find(e2e::kRunAgainAdvice), std::string::npos) << message;
    EXPECT_TRUE(device.Box().Exists(kDirectoryCopy));

    device.SetAside("rd.bin", false);
    bool fromCopy = false;
    EXPECT_EQ(FollowTheMessages(device, {"-g"}, fromCopy).exitStatus, 0);
    device.ExpectCleanRunsChip();
    EXPECT_FALSE(device.Box().Exists(kFlashRecord));
}

INSTANTIATE_TEST_SUITE_P(Cuts, FlashTornPartitionWithoutItsImage,
                         ::testing::Values(TornWithoutImageCase{"InAWrite", &kShrinking, "WRITE /dev/mtd2 1 CUT\n",
                                                                kRefusedBeforeAnyChange},
                                           TornWithoutImageCase{"InTheDirectorysRewrite", &kShrinking,
                                                                "MODIFY_FIS /dev/mtd5 1 CUT\n", kRefusedBeforeAnyChange},
                                           TornWithoutImageCase{"WhileAPartitionMoves", &kMoving,
                                                                "MODIFY_PARTITION /dev/mtd2 1 CUT\n",
                                                                "refused once the FIS directory was put back from its "
                                                                "copy: the flash is left as it is, its directory as the "
                                                                "copy holds it"}),
                         NameOfCase);

} // namespace
