// Power cuts during an update that moves partitions, each followed by a reboot of the device and
// a second run: the second run either writes the whole new content and ends 0, or refuses with
// the flash as the cut left it and the backup folder kept; it never ends 0 with a partition that
// differs from its image. A patch the second run refuses changes nothing at all.
//
// The device is the demo patch's over the layout whose zImage must grow into rd.gz's spare
// blocks: RedBoot 0x40000, zImage 0x30000 (its image needs 0x50000), rd.gz 0x100000, vendor
// 0x20000, "RedBoot Config" 0x10000, "FIS Directory" 0x10000, erase blocks of 0x10000.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "e2e/e2e.h"
#include "e2e/update_device.h"
#include "tools/flash_chip.h"
#include "unit/test_util.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBlock = 0x10000;
constexpr uint32_t kChipAddress = 0x40000000;
constexpr std::array<uint32_t, 6> kLayout = {0x40000, 0x30000, 0x100000, 0x20000, 0x10000, 0x10000};
constexpr const char *kPartNames[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};
constexpr uint32_t kFisOffset = 0x1A0000; // of the directory in the chip
constexpr uint32_t kEraseStep = 0x80000;
constexpr uint32_t kCopyChunk = 0x4000;
// An image the second run refuses: rd.bin is a directory.
constexpr const char *kRefusedImage = "rd.bin";
// Where the clean run puts what it writes: zImage grown by two blocks, rd.gz moved up by two.
struct Written {
    const char *device;
    const char *image;
    uint32_t base;
    uint32_t size;
    uint32_t cbImage;
};
constexpr Written kWritten[] = {
    {"/dev/mtd1", "zImage", 0x40040000, 0x50000, 0x50000},
    {"/dev/mtd2", "rd.bin", 0x40090000, 0xE0000, 0x60000},
    {"/dev/mtd3", "vendor", 0x40170000, 0x20000, 0x8000},
};

std::string PatchPath(const std::string &name) { return std::string(e2e::kPatchDir) + "/" + name; }

// -------- the requests of the first run --------

struct CutCase {
    std::string name;
    std::string faults; // "/sim/faults" of the first run, its cut included
    bool refused;       // the second run refuses: the cut left the directory overlapping or torn
};


// The requests the first run makes, in order, with the state the FIS directory is in while
// each is made; each request from StartCutting() on gives a cut point. The order is the
// program's: the clean run's journal is checked against it.
class RequestPlan {
public:
    explicit RequestPlan(std::string faults = "") : faults_(std::move(faults)) {}

    void StartCutting() { cutting_ = true; }
    void Add(const std::string &kind, const std::string &device)
    {
        const int nth = ++calls_[kind + " " + device];
        requests_.push_back(kind + " " + device);
        if (!cutting_)
            return;
        char number[8];
        snprintf(number, sizeof(number), "%02zu", requests_.size());
        // The device kernel's rewrite of an entry tears the directory when cut.
        const bool refused = !directorySound_ || kind == "MODIFY_FIS";
        cases_.push_back({std::string("At") + number + "_" + NameOf(kind, device) + "_" + std::to_string(nth),
                          faults_ + kind + " " + device + " " + std::to_string(nth) + " CUT\n", refused});
    }
    void DirectorySound(bool sound) { directorySound_ = sound; }

    // The writing of one partition: geometry, unlock, erase in steps, the image in chunks.
    void Write(const std::string &device, uint32_t size, uint32_t cbImage)
    {
        for (const char *szKind : {"MODIFY_PARTITION", "MEMGETINFO", "MEMUNLOCK", "MEMGETINFO"})
            Add(szKind, device);
        const uint32_t steps = size / kEraseStep + size % kEraseStep / kBlock;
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

    const std::vector<CutCase> &Cases() const { return cases_; }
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

    std::string faults_;
    bool cutting_ = false;
    bool directorySound_ = true;
    std::map<std::string, int> calls_;
    std::vector<std::string> requests_;
    std::vector<CutCase> cases_;
};

// The start of a run, up to the writing.
void AddStart(RequestPlan &plan)
{
    plan.Add("BOOT_PARTITIONS", "-");
    plan.Add("SYSCALL405", "1");
    plan.Add("MEMGETINFO", "/dev/mtd5");
}

// zImage written and recorded: the directory has it over rd.gz until rd.gz is recorded too.
void AddZImage(RequestPlan &plan)
{
    plan.Write("/dev/mtd1", 0x50000, 0x50000);
    plan.Add("MODIFY_FIS", "/dev/mtd5");
    plan.DirectorySound(false);
}

// A clean first run.
RequestPlan CleanRun()
{
    RequestPlan plan;
    plan.StartCutting();
    AddStart(plan);
    AddZImage(plan);
    plan.Write("/dev/mtd2", 0xE0000, 0x60000);
    plan.Add("MODIFY_FIS", "/dev/mtd5");
    plan.DirectorySound(true);
    plan.Write("/dev/mtd3", 0x20000, 0x8000);
    plan.Add("MODIFY_FIS", "/dev/mtd5");
    plan.Add("SYSCALL405", "0");
    return plan;
}

// A first run whose move of rd.gz fails, with zImage recorded over it, cut in its rollback: the
// directory goes back whole first, then each partition with its entry.
RequestPlan FailedRun()
{
    RequestPlan plan("MODIFY_PARTITION /dev/mtd2 1 EIO\n");
    AddStart(plan);
    AddZImage(plan);
    plan.Add("MODIFY_PARTITION", "/dev/mtd2");
    plan.StartCutting();
    plan.Restore("/dev/mtd5");
    plan.DirectorySound(true);
    for (const char *szDevice : {"/dev/mtd1", "/dev/mtd2", "/dev/mtd3"}) {
        plan.Restore(szDevice);
        plan.Add("MODIFY_FIS", "/dev/mtd5");
    }
    plan.Add("SYSCALL405", "0");
    return plan;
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

class MovingDevice {
public:
    MovingDevice()
    {
        e2e::MakeDevice(box_, {"--archive-kib", "16", "--packages-kib", "4"});
        flashchip::MakeLayout(box_.Host("/sim/flash"), kBlock, kLayout);
        original_ = Chip();
    }

    sandbox::Sandbox &Box() { return box_; }
    std::string File(const std::string &path) const { return e2e::FileText(box_, path); }
    std::string Chip() const { return File("/sim/flash/chip"); }
    std::string Journal() const { return File("/sim/journal"); }

    // Runs the patch's program with this fault table (none when empty).
    sandbox::RunResult Run(const std::string &faults = "")
    {
        fs::remove(box_.Host("/sim/faults"));
        if (!faults.empty())
            box_.WriteFile("/sim/faults", faults);
        return box_.Run({PatchPath("updater")});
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

    // The backup folder's files and their bytes.
    std::map<std::string, std::string> Backup() const
    {
        std::map<std::string, std::string> files;
        const std::string dir = box_.Host(PatchPath("b@ckup"));
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(dir, error))
            files[entry.path().filename().string()] = testutil::ReadFile(entry.path());
        return files;
    }

    // A partition of the chip as it was made.
    std::string OriginalWindow(size_t index) const
    {
        uint32_t offset = 0;
        for (size_t i = 0; i < index; ++i)
            offset += kLayout[i];
        return original_.substr(offset, kLayout[index]);
    }

    // Writes into dir the chip and windows a clean run leaves: each image at its place followed by
    // erased bytes, the directory's entries of the three partitions rewritten.
    void WriteExpected(const std::string &dir) const
    {
        std::string chip = original_;
        std::string geometry = "chip 0x40000000 0x1c0000 0x10000\n";
        uint32_t base = kChipAddress;
        for (size_t i = 0; i < kLayout.size(); ++i) {
            uint32_t size = kLayout[i];
            for (const Written &written : kWritten) {
                if (std::string("/dev/mtd") + std::to_string(i) != written.device)
                    continue;
                const std::string image = File(PatchPath(written.image));
                std::string bytes = image + std::string(written.size - image.size(), '\xff');
                chip.replace(written.base - kChipAddress, written.size, bytes);
                char *entry = &chip[kFisOffset + 256 * i];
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
        testutil::WriteFile(dir + "/geometry", geometry + "lock " + std::string(0x1c, '0') + "\n");
    }

private:
    sandbox::Sandbox box_;
    std::string original_;
};

// -------- the clean run --------

// The plan of the matrix is the program's: a clean run makes exactly its requests and leaves the
// chip the matrix expects after a second run that ends 0.
TEST(FlashPowerCutPlan, IsWhatACleanRunDoes)
{
    MovingDevice device;
    const sandbox::RunResult run = device.Run();
    ASSERT_EQ(run.exitStatus, 0) << ::testing::PrintToString(run.syslog);
    EXPECT_EQ(JournalRequests(device.Journal()), CleanRun().Requests());
    const testutil::TempDir expected;
    device.WriteExpected(expected.path);
    EXPECT_EQ(flashchip::Compare(expected.path, device.Box().Host("/sim/flash")), "");
}

// -------- the matrix --------

class FlashPowerCutMatrix : public ::testing::TestWithParam<CutCase> {};

TEST_P(FlashPowerCutMatrix, SecondRunWritesEverythingOrRefuses)
{
    const CutCase &c = GetParam();
    MovingDevice device;
    EXPECT_EQ(device.Run(c.faults).exitStatus, 137);
    device.Box().RebootDevice();
    const std::string cutChip = device.Chip();
    const std::map<std::string, std::string> cutBackup = device.Backup();

    // A patch the device refuses: refused before the backup, whatever the cut left.
    device.SetImageUnreadable(true);
    size_t journalLines = LineCount(device.Journal());
    const sandbox::RunResult refused = device.Run();
    EXPECT_EQ(refused.exitStatus, c.refused ? 18 : 20) << ::testing::PrintToString(refused.syslog);
    EXPECT_TRUE(refused.Logged("refused before any change")) << ::testing::PrintToString(refused.syslog);
    EXPECT_EQ(e2e::FlashChangeRequests(device.Journal(), journalLines), std::vector<std::string>{});
    EXPECT_TRUE(device.Chip() == cutChip);
    EXPECT_TRUE(device.Backup() == cutBackup);
    device.SetImageUnreadable(false);

    journalLines = LineCount(device.Journal());
    const sandbox::RunResult second = device.Run();
    if (!c.refused) {
        EXPECT_EQ(second.exitStatus, 0) << ::testing::PrintToString(second.syslog);
        const testutil::TempDir expected;
        device.WriteExpected(expected.path);
        EXPECT_EQ(flashchip::Compare(expected.path, device.Box().Host("/sim/flash")), "");
        return;
    }
    EXPECT_EQ(second.exitStatus, 18) << ::testing::PrintToString(second.syslog);
    EXPECT_EQ(e2e::ProgressRecord(device.Box()), "P:-18:");
    EXPECT_TRUE(second.Logged("refused before any change: the flash is left as it is, and the backup folder "
                              "[/volume1/upd@te/b@ckup] is kept"))
        << ::testing::PrintToString(second.syslog);
    EXPECT_EQ(e2e::FlashChangeRequests(device.Journal(), journalLines), std::vector<std::string>{});
    EXPECT_TRUE(device.Chip() == cutChip);
    // The backup the first run made before its first change: the only whole copy of the old flash.
    const std::map<std::string, std::string> backup = device.Backup();
    ASSERT_EQ(backup.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_TRUE(backup.at(std::string("mtd_") + kPartNames[i]) == device.OriginalWindow(i)) << kPartNames[i];
}

INSTANTIATE_TEST_SUITE_P(Update, FlashPowerCutMatrix, ::testing::ValuesIn(CleanRun().Cases()),
                         NameOfCase);
INSTANTIATE_TEST_SUITE_P(Rollback, FlashPowerCutMatrix, ::testing::ValuesIn(FailedRun().Cases()),
                         NameOfCase);

} // namespace
