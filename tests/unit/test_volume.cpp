/*
 * Tests two volume-path helpers: QUORVolumePathParse, which reads a volume kind and number from a
 * path's leading "/volume…" component, and QUORVolumeRootPathGet, which gives the root of the
 * volume that holds a path. Each table pairs an input with the expected result. The outputs are
 * first filled with a marker, so each test can check that a refused call leaves them unwritten.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>

#include "vlibc.h"

namespace {

// number and type are checked only when result is 1, the parser's success value.
struct ParseCase {
    const char *szPath;
    int result;
    int number;
    int type;
};

// A kind with no number gives 0 ("/volume", "/volumeUSBx"). Anything other than a slash or the end
// after the number is refused ("/volume1abc").
constexpr ParseCase kParseCases[] = {
    {"/volume1", 1, 1, VOLUME_TYPE_INTERNAL},
    {"/volume12/share", 1, 12, VOLUME_TYPE_INTERNAL},
    {"/volumeX3", 1, 3, VOLUME_TYPE_X},
    {"/volumeUSB2/usbshare1", 1, 2, VOLUME_TYPE_USB},
    {"/volumeSATA1", 1, 1, VOLUME_TYPE_SATA},
    {"/volumeGluster4", 1, 4, VOLUME_TYPE_GLUSTER},
    {"/volume", 1, 0, VOLUME_TYPE_INTERNAL},
    {"/volume/share", 1, 0, VOLUME_TYPE_INTERNAL},
    {"/volumeUSBx", 1, 0, VOLUME_TYPE_USB},
    {"/volume1abc", 0, 0, 0},
    {"/volumes", 0, 0, 0},
    {"/volumeXY", 0, 0, 0},
    {"/vol", 0, 0, 0},
    {"/share/volume1", 0, 0, 0},
    // A byte above 0x7F is no digit (and must not be taken for a negative table index).
    {"/volume1\xE9", 0, 0, 0},
    // Numbers beyond an int saturate instead of overflowing.
    {"/volume99999999999999/share", 1, INT_MAX, VOLUME_TYPE_INTERNAL},
};

struct RootCase {
    const char *szPath;
    int result;
    const char *szRoot;
    int type;
};

// Unlike the parser, the root lookup takes "/volume1abc" and yields "/volume1". USB and SATA roots
// keep their share component, and only the share names listed here are expected to be accepted.
constexpr RootCase kRootCases[] = {
    {"/volume1/share/dir", 0, "/volume1", VOLUME_TYPE_INTERNAL},
    {"/volume1.snap_3/dir", 0, "/volume1.snap_3", VOLUME_TYPE_INTERNAL},
    {"/volume1abc", 0, "/volume1", VOLUME_TYPE_INTERNAL},
    {"/volumeGluster2/dir", 0, "/volumeGluster2", VOLUME_TYPE_GLUSTER},
    {"/volumeX5/dir", 0, "/volumeX5", VOLUME_TYPE_X},
    {"/volumeUSB1/usbshare1-2/dir", 0, "/volumeUSB1/usbshare1-2", VOLUME_TYPE_USB},
    {"/volumeUSB1/usbshare1/dir", 0, "/volumeUSB1/usbshare1", VOLUME_TYPE_USB},
    {"/volumeSATA1/satashare2-3/dir", 0, "/volumeSATA1/satashare2-3", VOLUME_TYPE_SATA},
    {"/volumeSATA1/satashare/dir", 0, "/volumeSATA1/satashare", VOLUME_TYPE_SATA},
    {"/volumeSATA/satashare1-2/dir", 0, "/volumeSATA/satashare1-2", VOLUME_TYPE_SATA},
    {"/volumeSATA/satashare/dir", 0, "/volumeSATA/satashare", VOLUME_TYPE_SATA},
    {"/volumeSATA1/satashare1/dir", -1, nullptr, 0},
    {"/volumeUSB1/other/dir", -1, nullptr, 0},
    {"/tmp/dir", -1, nullptr, 0},
};

// The marker stands in every output field before a call, so a refused call can be shown not to
// write them.
constexpr int kUntouched = 0x5A5A5A5A;

} // namespace

TEST(VolumePath, ParseGivesKindAndNumber)
{
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.szPath);
        VOLUME_PATH_INFO info = {kUntouched, kUntouched};
        EXPECT_EQ(QUORVolumePathParse(c.szPath, &info), c.result);
        EXPECT_EQ(info.number, c.result == 1 ? c.number : kUntouched);
        EXPECT_EQ(info.type, c.result == 1 ? c.type : kUntouched);
    }
}

TEST(VolumePath, RootOfTheVolumeThatHoldsAPath)
{
    for (const RootCase &c : kRootCases) {
        SCOPED_TRACE(c.szPath);
        VOLUME_ROOT_INFO root;
        // Filling szRoot with 'x' lets the failure branch check that its first byte was not
        // written.
        memset(&root, 'x', sizeof(root));
        root.type = kUntouched;
        EXPECT_EQ(QUORVolumeRootPathGet(c.szPath, &root), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(root.szRoot, c.szRoot);
            EXPECT_EQ(root.type, c.type);
        } else {
            EXPECT_EQ(root.szRoot[0], 'x');
            EXPECT_EQ(root.type, kUntouched);
        }
    }
}

// A share name longer than the scan buffer, and a root longer than the record's field.
TEST(VolumePath, LongSharePathsStayInsideTheBuffers)
{
    // A 10000-character share name is far longer than szRoot. The expected root is the full root
    // cut to the field's size minus its terminator.
    const std::string name = "usbshare" + std::string(10000, 'n');
    VOLUME_ROOT_INFO root = {};
    ASSERT_EQ(QUORVolumeRootPathGet(("/volumeUSB1/" + name + "/dir").c_str(), &root), 0);
    EXPECT_EQ(root.type, VOLUME_TYPE_USB);
    EXPECT_EQ(std::string(root.szRoot), ("/volumeUSB1/" + name).substr(0, sizeof(root.szRoot) - 1));
}

TEST(VolumePath, MissingArgumentsAreRefused)
{
    VOLUME_PATH_INFO info;
    VOLUME_ROOT_INFO root;
    // A null path or a null output is refused with -1. Only the first refusal's error code and
    // error file are checked.
    EXPECT_EQ(QUORVolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorGetFile(), "volume_path_parse");
    EXPECT_EQ(QUORVolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(QUORVolumeRootPathGet(nullptr, &root), -1);
    EXPECT_EQ(QUORVolumeRootPathGet("/volume1/x", nullptr), -1);
}
