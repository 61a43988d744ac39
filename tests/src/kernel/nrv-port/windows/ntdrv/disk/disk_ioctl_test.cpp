// The disk's storage controls on a handle, as the disk class stand-in forwards them: geometry,
// properties and the fixed answers as a table, buffers checked against their lengths, and trims through
// data-set management that discard whole sectors only.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "disk_rig.h"

namespace {

using DiskIoctlTest = DiskRigTest;

// Packs a property query into the raw bytes a caller sends. The structure is two 4-byte fields and
// one more byte, padded to 12, which is why later calls pass 12 as the input length. Type 0 asks
// for the descriptor itself, type 1 only whether the property exists.
std::vector<UCHAR> query(ULONG property, ULONG type) {
    STORAGE_PROPERTY_QUERY q{};
    q.PropertyId = property;
    q.QueryType = type;
    std::vector<UCHAR> v(sizeof(q));
    std::memcpy(v.data(), &q, sizeof(q));
    return v;
}

// The last column is the number of bytes answered, which need not be the length offered: disk
// media types given 32 bytes report the 24 of one geometry, and the device property given 16 bytes
// reports 8. An existence query succeeds with 0 bytes.
TEST_F(DiskIoctlTest, ControlsAnswerAsTabled) {
    const struct {
        const char* name;
        ULONG code;
        std::vector<UCHAR> in;
        ULONG out_length;
        NTSTATUS status;
        ULONG_PTR information;
    } cases[] = {
        {"scsi address", IOCTL_SCSI_GET_ADDRESS, {}, 8, STATUS_SUCCESS, 8},
        {"scsi address, short output", IOCTL_SCSI_GET_ADDRESS, {}, 4, STATUS_SUCCESS, 0},
        {"controller 0x500", IOCTL_SCSI_CONTROLLER_500, {}, 0, STATUS_SUCCESS, 0},
        {"miniport", IOCTL_SCSI_MINIPORT, {}, 28, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"geometry", IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, 24, STATUS_SUCCESS, 24},
        {"geometry, short output", IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, 16, STATUS_BUFFER_TOO_SMALL, 0},
        {"disk media types", IOCTL_DISK_GET_MEDIA_TYPES, {}, 32, STATUS_SUCCESS, 24},
        {"storage media types", IOCTL_STORAGE_GET_MEDIA_TYPES, {}, 24, STATUS_SUCCESS, 24},
        {"media types ex", IOCTL_STORAGE_GET_MEDIA_TYPES_EX, {}, 64, STATUS_NOT_SUPPORTED, 0},
        {"device property, 16 bytes", IOCTL_STORAGE_QUERY_PROPERTY, query(0, 0), 16, STATUS_SUCCESS, 8},
        {"device property", IOCTL_STORAGE_QUERY_PROPERTY, query(0, 0), 256, STATUS_SUCCESS, 236},
        {"adapter property", IOCTL_STORAGE_QUERY_PROPERTY, query(1, 0), 32, STATUS_SUCCESS, 32},
        {"adapter property, 8 bytes", IOCTL_STORAGE_QUERY_PROPERTY, query(1, 0), 8, STATUS_SUCCESS, 8},
        {"alignment property", IOCTL_STORAGE_QUERY_PROPERTY, query(6, 0), 28, STATUS_SUCCESS, 28},
        {"seek penalty property", IOCTL_STORAGE_QUERY_PROPERTY, query(7, 0), 12, STATUS_SUCCESS, 12},
        {"trim property", IOCTL_STORAGE_QUERY_PROPERTY, query(8, 0), 12, STATUS_SUCCESS, 12},
        {"trim property exists", IOCTL_STORAGE_QUERY_PROPERTY, query(8, 1), 12, STATUS_SUCCESS, 0},
        {"device property without output", IOCTL_STORAGE_QUERY_PROPERTY, query(0, 0), 0, STATUS_SUCCESS, 0},
        {"unknown property", IOCTL_STORAGE_QUERY_PROPERTY, query(3, 0), 64, STATUS_NOT_SUPPORTED, 0},
        {"unknown property exists", IOCTL_STORAGE_QUERY_PROPERTY, query(3, 1), 64, STATUS_NOT_SUPPORTED, 0},
        {"query type 2", IOCTL_STORAGE_QUERY_PROPERTY, query(0, 2), 64, STATUS_NOT_SUPPORTED, 0},
        {"output of 7 bytes", IOCTL_STORAGE_QUERY_PROPERTY, query(0, 0), 7, STATUS_INVALID_PARAMETER, 0},
        {"query of 8 bytes", IOCTL_STORAGE_QUERY_PROPERTY, {0, 0, 0, 0, 0, 0, 0, 0}, 64, STATUS_INVALID_PARAMETER, 0},
        {"mount link deleted", IOCTL_MOUNTDEV_LINK_DELETED, {}, 0, STATUS_NOT_SUPPORTED, 0},
        {"volume is clustered", IOCTL_VOLUME_IS_CLUSTERED, {}, 0, STATUS_UNSUCCESSFUL, 0},
        {"unknown code", 0x00123400u, {}, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
    };
    for (const auto& c : cases) {
        // The vector is 16 bytes longer than the length passed down, so a slight overrun would
        // still land in memory the test owns.
        std::vector<UCHAR> out(c.out_length + 16, 0xCD);
        // No row expects 99, so a count left unset on success fails the comparison.
        ULONG_PTR information = 99;
        // Rows with no input or a zero output length pass a null pointer, not a pointer to an
        // empty buffer.
        const NTSTATUS status = disk_control(c.code, c.in.empty() ? nullptr : c.in.data(), (ULONG)c.in.size(),
                                             c.out_length ? out.data() : nullptr, c.out_length, &information);
        EXPECT_EQ(status, c.status) << c.name;
        // The count is compared on success only; the 0 in the rows that expect an error is a
        // filler.
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(information, c.information) << c.name;
        }
    }
}

TEST_F(DiskIoctlTest, DescriptorsCarryTheDisksFigures) {
    UCHAR out[256];
    ULONG_PTR n = 0;
    std::vector<UCHAR> q = query(0, 0);
    ASSERT_EQ(disk_control(IOCTL_STORAGE_QUERY_PROPERTY, q.data(), 12, out, sizeof(out), &n), STATUS_SUCCESS);
    STORAGE_DEVICE_DESCRIPTOR d;
    std::memcpy(&d, out, sizeof(d));
    // The version is the size of the fixed structure, 40 bytes. The size also takes in the strings
    // placed behind it, so 236 leaves 196 bytes for them.
    EXPECT_EQ(d.Version, 40u);
    EXPECT_EQ(d.Size, 236u);
    // The string offsets count from the start of the whole answer, so they are added to the output
    // buffer; the copy in d holds the fixed part alone.
    EXPECT_STREQ(reinterpret_cast<char*>(out + d.VendorIdOffset), "Norvan ");
    EXPECT_STREQ(reinterpret_cast<char*>(out + d.ProductIdOffset), "Tessela 1200GB ");
    // The revision field carries the card's serial number, padded with a space like the other
    // strings.
    EXPECT_STREQ(reinterpret_cast<char*>(out + d.ProductRevisionOffset), (std::string(kSerial) + " ").c_str());
    // The short answer is the version and size only.
    ASSERT_EQ(disk_control(IOCTL_STORAGE_QUERY_PROPERTY, q.data(), 12, out, 16, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 8u);

    q = query(1, 0);
    ASSERT_EQ(disk_control(IOCTL_STORAGE_QUERY_PROPERTY, q.data(), 12, out, sizeof(out), &n), STATUS_SUCCESS);
    STORAGE_ADAPTER_DESCRIPTOR a;
    std::memcpy(&a, out, sizeof(a));
    // 0x20000 bytes is 128 KiB for a single transfer.
    EXPECT_EQ(a.MaximumTransferLength, 0x20000u);
    EXPECT_EQ(a.MaximumPhysicalPages, 256u);
    // A mask of 7 asks for buffers on 8-byte boundaries, which a buffer 4 bytes past such a
    // boundary does not meet.
    EXPECT_EQ(a.AlignmentMask, 7u);

    SRB_IO_CONTROL header{};
    // A complete, zeroed header of 28 bytes is refused just as the table's miniport row is.
    ASSERT_EQ(disk_control(IOCTL_SCSI_MINIPORT, nullptr, 0, &header, sizeof(header), &n), STATUS_INVALID_DEVICE_REQUEST);
}

// Cylinders are the capacity divided by heads, sectors per track and sector size, rounded down.
// For 2 TiB that is 4294967296 sectors over 255 x 63 = 16065, giving 267349 and leaving 5611
// sectors outside the geometry. The smaller capacities get other head and sector counts.
TEST_F(DiskIoctlTest, GeometryIsMadeUpFromTheCapacity) {
    const struct {
        ULONG64 bytes;
        ULONG sector, heads, sectors;
        LONGLONG cylinders;
    } cases[] = {
        {1ull << 41, 512, 255, 63, 267349},      // 2 TiB
        {0x7FFFFF, 512, 16, 2, 0x7FFFFF / 16 / 2 / 512},
        {0x1FFFFFFF, 512, 32, 8, 0x1FFFFFFF / 32 / 8 / 512},
        {0x7FFFFFFF, 4096, 128, 16, 0x7FFFFFFF / 128 / 16 / 4096},
        {0x100000000ull, 512, 256, 32, 0x100000000ll / 256 / 32 / 512},
    };
    for (const auto& c : cases) {
        // The fields are changed on the live disk, so the geometry has to be worked out at each
        // request and not kept from when the disk was created.
        disk->capacity_bytes = c.bytes;
        disk->external_sector_size = c.sector;
        DISK_GEOMETRY g{};
        ULONG_PTR n = 0;
        ASSERT_EQ(disk_control(IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof(g), &n), STATUS_SUCCESS);
        EXPECT_EQ(g.MediaType, MEDIA_TYPE_FIXED);
        EXPECT_EQ(g.TracksPerCylinder, c.heads) << c.bytes;
        EXPECT_EQ(g.SectorsPerTrack, c.sectors) << c.bytes;
        EXPECT_EQ(g.BytesPerSector, c.sector);
        EXPECT_EQ(g.Cylinders.QuadPart, c.cylinders) << c.bytes;
    }
}

class DiskTrimTest : public DiskRigTest {
protected:
    // A data-set trim of the given byte ranges, the list at +32 as the NBD server sends one.
    NTSTATUS trim(const std::vector<DEVICE_DATA_SET_RANGE>& ranges, ULONG flags = 0, ULONG list_length = 0,
                  ULONG action = DeviceDsmAction_Trim) {
        // With no ranges the input is still 32 bytes, enough for the 28-byte header. The gap of 4
        // puts the list on an 8-byte boundary for its 64-bit fields.
        std::vector<UCHAR> in(DEVICE_DSM_ONE_RANGE_OFFSET + ranges.size() * sizeof(DEVICE_DATA_SET_RANGE));
        DEVICE_MANAGE_DATA_SET_ATTRIBUTES h{};
        h.Size = sizeof(h);
        h.Action = action;
        h.Flags = flags;
        h.DataSetRangesOffset = DEVICE_DSM_ONE_RANGE_OFFSET;
        // Zero stands for the true length of the list. Another value lets a test claim more ranges
        // than the buffer holds.
        h.DataSetRangesLength = list_length ? list_length : (ULONG)(ranges.size() * sizeof(DEVICE_DATA_SET_RANGE));
        std::memcpy(in.data(), &h, sizeof(h));
        // The copy is skipped for an empty list, whose data pointer may be null.
        if (!ranges.empty()) std::memcpy(in.data() + DEVICE_DSM_ONE_RANGE_OFFSET, ranges.data(), ranges.size() * 16);
        ULONG_PTR n = 0;
        const NTSTATUS status =
            disk_control(IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, in.data(), (ULONG)in.size(), nullptr, 0, &n);
        // The last piece of a trim is not waited for: the model is checked once it completed.
        EXPECT_TRUE(eventually([&] { return knrv_atomic_load(&bdev->bios_in_flight) == 0; }));
        return status;
    }
};

// Only sectors wholly inside a range go: the start rounds up, the end down.
TEST_F(DiskTrimTest, TrimsWholeSectorsOnly) {
    ASSERT_EQ(write(0, 8), 0);
    const int64_t S = kSector;
    // The range runs from 0.5 to 3.5 sectors. The start rounds up to 1 and the end down to 3, so
    // sectors 0 and 3 keep their data.
    ASSERT_EQ(trim({{S / 2, (uint64_t)(3 * S)}}), STATUS_SUCCESS);  // sectors 1 and 2 only
    for (uint64_t lba : {1, 2}) model.erase(lba);
    check_model(0, 8);
    // The end, one byte short of sector 6, rounds down to 5 and meets the start, which leaves an
    // empty range.
    ASSERT_EQ(trim({{5 * S, (uint64_t)S - 1}}), STATUS_SUCCESS);  // less than a sector: nothing
    check_model(0, 8);
    // Two ranges in one request: both have to be carried out, not just the first.
    ASSERT_EQ(trim({{6 * S, (uint64_t)S}, {7 * S, (uint64_t)S}}), STATUS_SUCCESS);
    model.erase(6);
    model.erase(7);
    check_model(0, 8);
}

// A list that runs past the buffer, a negative offset, another action and a range past the device
// trim nothing beyond the device; the answer is always success.
TEST_F(DiskTrimTest, MalformedListsTrimNothingTheyDoNotName) {
    ASSERT_EQ(write(0, 4), 0);
    // Data at both ends of the device makes a trim that strays to either one visible.
    ASSERT_EQ(write(kCapacity - 2, 2), 0);
    const int64_t S = kSector;
    // One range makes an input of 32 + 16 = 48 bytes, while a list of 64 would end at 96.
    EXPECT_EQ(trim({{0, (uint64_t)S}}, 0, 64), STATUS_SUCCESS);  // the list's length runs past the input
    // This range would cover sector 0 if its start were clamped to zero. Sector 0 has to survive,
    // so a negative offset drops the range.
    EXPECT_EQ(trim({{-S, (uint64_t)(2 * S)}}), STATUS_SUCCESS);
    EXPECT_EQ(trim({{0, (uint64_t)S}}, 0, 0, 2), STATUS_SUCCESS);
    check_model(0, 4);
    // Past the end: what lies inside the device goes, nothing else is asked of the store.
    EXPECT_EQ(trim({{(int64_t)(kCapacity - 1) * S, (uint64_t)(100 * S)}}), STATUS_SUCCESS);
    // Of the 100 sectors named only the last one of the device exists, so the model loses one
    // entry.
    model.erase(kCapacity - 1);
    EXPECT_EQ(trim({{0, ~0ull}}), STATUS_SUCCESS);  // an end that wraps is taken as the device's end
    model.clear();
    check_model(0, 4);
    // The second argument is an end sector, unlike the count that write takes.
    check_model(kCapacity - 4, kCapacity);
}

TEST_F(DiskTrimTest, EntireRangeTrimsTheDevice) {
    ASSERT_EQ(write(0, 4), 0);
    // A second extent far from the first shows that the trim reaches past the start of the device.
    ASSERT_EQ(write(5000, 3), 0);
    // The flag stands in for the list, which is empty here.
    ASSERT_EQ(trim({}, DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE), STATUS_SUCCESS);
    model.clear();
    check_model(0, 8);
    check_model(4990, 5010);
}

}  // namespace
