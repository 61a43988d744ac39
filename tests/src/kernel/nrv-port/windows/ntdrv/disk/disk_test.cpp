// The disk child over a running block device: its identity, every command block it answers (good and
// malformed), reads and writes through direct and bounced buffers, and the capacity checks that must
// not wrap.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "disk_rig.h"

namespace {

using DiskTest = DiskRigTest;

// Cuts each 16-bit unit down to a char, which is right only for the plain ASCII names compared
// here.
std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST_F(DiskTest, ChildCarriesTheCardsIdentity) {
    const auto kids = nrvkmdf::children(card_device);
    ASSERT_EQ(kids.size(), 1u);
    const nrvkmdf::DeviceRecord r = nrvkmdf::record(kids[0]);
    EXPECT_EQ(r.device_type, FILE_DEVICE_DISK);
    EXPECT_EQ(r.io_type, WdfDeviceIoDirect);
    ASSERT_EQ(r.identity.hardware_ids.size(), 1u);
    EXPECT_EQ(narrow(r.identity.hardware_ids[0]), "PCIE\\DiskNorvan_Tessela_1200GB_0001");
    EXPECT_EQ(narrow(r.identity.device_id), "PCIE\\DiskNorvan_Tessela_1200GB_0001");
    EXPECT_EQ(narrow(r.identity.instance_id), kSerial);
    ASSERT_EQ(r.identity.compatible_ids.size(), 1u);
    EXPECT_EQ(narrow(r.identity.compatible_ids[0]), "GenDisk");
    EXPECT_EQ(narrow(r.identity.location), std::string("PCI bus 3, SN ") + kSerial);
    // 1033 is 0x409, the Windows locale for US English.
    EXPECT_EQ(r.identity.locale, 1033u);
    EXPECT_FALSE(r.identity.raw);
    ASSERT_TRUE(r.has_pnp_capabilities);
    EXPECT_EQ(r.pnp.UINumber, 7u);
    // For PCI the address holds the device number in the high 16 bits and the function in the low
    // 16, so this is device 5, function 0. The same 5 and the 7 above come back below as SCSI
    // target and unit.
    EXPECT_EQ(r.pnp.Address, 5u << 16);
    EXPECT_FALSE(r.special_files[WdfSpecialFileDump]);
    EXPECT_EQ(disk->external_sector_size, kSector);
    EXPECT_EQ(disk->external_sector_count, kCapacity);
    // The byte capacity has to stay the product of sector count and sector size.
    EXPECT_EQ(disk->capacity_bytes, kCapacity * kSector);
    EXPECT_EQ(disk->address.Lun, 7);
    EXPECT_EQ(disk->address.TargetId, 5);
}

TEST_F(DiskTest, PipelineZerosSerialIsWrittenForTheNextDeviceAdd) {
    WDFKEY key = nullptr;
    ASSERT_EQ(WdfDeviceOpenRegistryKey(card_device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key),
              STATUS_SUCCESS);
    WCHAR chars[64] = {};
    // Both lengths in this structure count bytes: nothing used yet, and room for 64 characters, or
    // 128 bytes.
    UNICODE_STRING value{0, sizeof(chars), chars};
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"serial_number");
    USHORT bytes = 0;
    EXPECT_EQ(WdfRegistryQueryUnicodeString(key, &name, &bytes, &value), STATUS_SUCCESS);
    WdfRegistryClose(key);
    // Length is in bytes and leaves out any terminator, so half of it is the number of characters.
    EXPECT_EQ(narrow(std::u16string(value.Buffer, value.Length / 2)), kSerial);
}

// Withdrawn and announced again in cache format, the disk comes back as a raw device of its own class.
TEST_F(DiskTest, CacheFormatDiskIsARawDeviceInTheZblkSeries) {
    ASSERT_EQ(bdev_child_withdraw(fdo, 0), STATUS_SUCCESS);
    nrvkmdf::settle();
    EXPECT_TRUE(nrvkmdf::children(card_device).empty());
    // The format is switched while no child exists, because the name, class and identifiers are
    // chosen when the disk is announced.
    knrv_atomic_store_relaxed(&log->desc.cache_format, 1);
    bdev_child_announce(fdo, 0);
    nrvkmdf::settle();
    ASSERT_TRUE(pipe->disk_present);
    const auto kids = nrvkmdf::children(card_device);
    ASSERT_EQ(kids.size(), 1u);
    const nrvkmdf::DeviceRecord r = nrvkmdf::record(kids[0]);
    EXPECT_TRUE(r.identity.raw);
    EXPECT_EQ(narrow(r.name), "\\Device\\zblk7");
    EXPECT_NE(r.symbolic_links.find("zblk7"), std::string::npos) << r.symbolic_links;
    EXPECT_EQ(r.device_type, FILE_DEVICE_UNKNOWN);
    // Only this bit is compared, so other characteristics may be set as well.
    EXPECT_EQ(r.characteristics & NRV_DISK_SECURE_OPEN, NRV_DISK_SECURE_OPEN);
    ASSERT_EQ(r.identity.compatible_ids.size(), 1u);
    EXPECT_EQ(narrow(r.identity.compatible_ids[0]), "NrvBlkHdCompat");
    EXPECT_EQ(r.pnp.SilentInstall, WdfTrue);
    EXPECT_EQ(r.pnp.NoDisplayInUI, WdfTrue);
    // A disk in cache format has 2^48 internal sectors, far more than the 10000 it offers in the
    // ordinary format.
    EXPECT_EQ(nrv_disk_get(pipe->disk)->internal_sector_count, 1ull << 48);
    // The log goes back to the ordinary format before the fixture tears it down.
    knrv_atomic_store_relaxed(&log->desc.cache_format, 0);
}

// A board of the kind that sits on a port of an adapter names its port and size; a model text that
// already names them is not extended.
TEST_F(DiskTest, DescriptionOfABoardOnAnAdapterPortNamesThePort) {
    // The first row gains both port and size. The second already has its port, written with a
    // capital, so only the size is added. The third has a board kind that takes neither.
    nand_dev* dev = ch->dev;
    const struct {
        const char* model;
        uint32_t kind;
        const char* description;
    } cases[] = {
        {"Quarneta Duo", 14, "Quarneta Duo, port 3, Tessela 1200GB"},
        {"Quarneta Duo, Port 3", 14, "Quarneta Duo, Port 3, Tessela 1200GB"},
        {"Quarneta Duo", 4, "Quarneta Duo"},
    };
    // The description is made when the child is announced, so every row withdraws the disk,
    // changes the board's data and announces it again.
    for (const auto& c : cases) {
        ASSERT_EQ(bdev_child_withdraw(fdo, 0), STATUS_SUCCESS);
        nrvkmdf::settle();
        std::strcpy(dev->channel.board.mid.product_name, c.model);
        dev->identity.board_type = c.kind;
        // The position is 3 for every row, so the board kind alone decides whether it shows up in
        // the text.
        dev->identity.adapter_position = 3;
        bdev_child_announce(fdo, 0);
        nrvkmdf::settle();
        const auto kids = nrvkmdf::children(card_device);
        ASSERT_EQ(kids.size(), 1u) << c.model;
        EXPECT_EQ(narrow(nrvkmdf::record(kids[0]).identity.description), c.description) << c.model << " " << c.kind;
    }
}

// The device has 10000 sectors, 0 to 0x270F. Verifying one sector at 0x270F ends exactly on the
// capacity and passes, while 0x2710 ends at 10001 and fails. In the wrapping row 0xFFFFFFFF +
// 0xFFFF is 0x10000FFFE, which 32 bits would cut to 0xFFFE. Length errors pair with SRB status
// 0x15, unknown requests with 0x06.
TEST_F(DiskTest, CommandsWithoutDataAndUnknownOnes) {
    const struct {
        const char* name;
        UCHAR function;
        std::vector<UCHAR> cdb;
        NTSTATUS status;
        UCHAR srb_status;
    } cases[] = {
        {"test unit ready", SRB_FUNCTION_EXECUTE_SCSI, {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, STATUS_SUCCESS, 0x01},
        {"inquiry without data", SRB_FUNCTION_EXECUTE_SCSI, {SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, STATUS_SUCCESS, 0x01},
        {"synchronize cache", SRB_FUNCTION_EXECUTE_SCSI, {SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         STATUS_SUCCESS, 0x01},
        {"verify inside", SRB_FUNCTION_EXECUTE_SCSI, {SCSIOP_VERIFY, 0, 0, 0, 0x10, 0x00, 0, 0, 0x10, 0},
         STATUS_SUCCESS, 0x01},
        {"verify to the last sector", SRB_FUNCTION_EXECUTE_SCSI, {SCSIOP_VERIFY, 0, 0, 0, 0x27, 0x0F, 0, 0, 1, 0},
         STATUS_SUCCESS, 0x01},
        {"verify one past", SRB_FUNCTION_EXECUTE_SCSI, {SCSIOP_VERIFY, 0, 0, 0, 0x27, 0x10, 0, 0, 1, 0},
         STATUS_INVALID_BLOCK_LENGTH, 0x15},
        {"verify that would wrap in 32 bits", SRB_FUNCTION_EXECUTE_SCSI,
         {SCSIOP_VERIFY, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0}, STATUS_INVALID_BLOCK_LENGTH, 0x15},
        {"unknown operation", SRB_FUNCTION_EXECUTE_SCSI, {0x03, 0, 0, 0, 0, 0}, STATUS_INVALID_DEVICE_REQUEST, 0x06},
        {"release", SRB_FUNCTION_RELEASE_DEVICE, {}, STATUS_SUCCESS, 0x01},
        {"shutdown", SRB_FUNCTION_SHUTDOWN, {}, STATUS_SUCCESS, 0x01},
        {"flush", SRB_FUNCTION_FLUSH, {}, STATUS_SUCCESS, 0x01},
        {"unknown function", 0x20, {}, STATUS_INVALID_DEVICE_REQUEST, 0x06},
    };
    for (const auto& c : cases) {
        // No row brings a buffer, so even the inquiry that allows 36 bytes has to succeed without
        // touching one and report 0 bytes.
        const disk_rig::SrbResult r = send_srb(c.function, c.cdb, nullptr, 0);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.srb_status, c.srb_status) << c.name;
        EXPECT_EQ(r.information, 0u) << c.name;
    }
}

TEST_F(DiskTest, ClaimAnswersTheDisksDeviceObject) {
    // A claim hands its result back through the SRB's data buffer field, not through a buffer of
    // the caller's.
    const disk_rig::SrbResult r = send_srb(SRB_FUNCTION_CLAIM_DEVICE, {}, nullptr, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.data_buffer, disk_wdm);
}

// Answers never run past the request's transfer length: the bytes behind it stay as they were.
TEST_F(DiskTest, SmallAnswersStopAtTheTransferLength) {
    const struct {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG length;
        std::vector<UCHAR> want;
    } cases[] = {
        {"mode sense", {SCSIOP_MODE_SENSE, 0, 0x3F, 0, 192, 0}, 192, {4, 0, 0, 0}},
        {"read capacity (10)", {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8,
         {0, 0, 0x27, 0x0F, 0, 0, 0x03, 0xF8}},
        {"read capacity (10) into 4 bytes", {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4, {0, 0, 0x27, 0x0F}},
        {"read capacity (16)", {SCSIOP_SERVICE_ACTION_IN16, SCSI_SERVICE_ACTION_READ_CAPACITY16, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 32, 0, 0}, 32, {0, 0, 0, 0, 0, 0, 0x27, 0x0F, 0, 0, 0x03, 0xF8}},
        {"read capacity (16) into 6 bytes", {SCSIOP_SERVICE_ACTION_IN16, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0},
         6, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // 256 bytes is more than the longest transfer length in the table, 192, so there are
        // always marked bytes behind it.
        engine_rig::Buffer buffer(256);
        std::memset(buffer.data(), 0xAB, buffer.size());
        const disk_rig::SrbResult r = cdb(c.cdb, buffer.data(), c.length);
        EXPECT_EQ(r.status, STATUS_SUCCESS) << c.name;
        // The count is what was really answered: mode sense offers 192 bytes and gets 4, read
        // capacity (16) offers 32 and gets 12.
        EXPECT_EQ(r.information, c.want.size()) << c.name;
        EXPECT_EQ(std::vector<UCHAR>(buffer.data(), buffer.data() + c.want.size()), c.want) << c.name;
        // The check starts where the answer ends, not at the transfer length, so unused room
        // inside the request must stay untouched too.
        for (size_t i = c.want.size(); i < buffer.size(); ++i) ASSERT_EQ(buffer.data()[i], 0xAB) << c.name << " " << i;
    }
}

// A transfer length beyond the request's descriptor list: the data is never copied past the caller's
// buffer, bounced or not, and a small answer stops where the list ends.
TEST_F(DiskTest, TransfersLongerThanTheirBufferAreRefused) {
    const struct {
        const char* name;
        size_t offset;
        UCHAR op;
    } cases[] = {{"bounced write", 4, SCSIOP_WRITE}, {"bounced read", 4, SCSIOP_READ}, {"direct write", 0, SCSIOP_WRITE},
                 {"direct read", 0, SCSIOP_READ}};
    for (const auto& c : cases) {
        engine_rig::Buffer buffer(4 * kSector);
        std::memset(buffer.data(), 0xAB, buffer.size());
        // The command and the transfer length both say two sectors, but the last argument limits
        // the descriptor list to one. The real buffer is four sectors long, so a copy past the
        // list would show up as changed bytes.
        const disk_rig::SrbResult r = send_srb(SRB_FUNCTION_EXECUTE_SCSI, rw10(c.op, 40, 2), buffer.data() + c.offset,
                                               2 * kSector, KernelMode, nullptr, kSector);
        EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER) << c.name;
        EXPECT_EQ(r.srb_status, SRB_STATUS_INVALID_REQUEST) << c.name;
        for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer.data()[i], 0xAB) << c.name << " " << i;
    }
    // Sectors 40 and 41 were the targets. They and their neighbours must still match the model, so
    // no part of a refused write was stored.
    check_model(38, 44);

    engine_rig::Buffer buffer(16);
    std::memset(buffer.data(), 0xAB, buffer.size());
    // Here the transfer length is 8 and the list covers 4. Unlike a read or write, the answer is
    // shortened and succeeds, and the fifth byte keeps its mark.
    const disk_rig::SrbResult r = send_srb(SRB_FUNCTION_EXECUTE_SCSI, {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                           buffer.data(), 8, KernelMode, nullptr, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(std::vector<UCHAR>(buffer.data(), buffer.data() + 5), (std::vector<UCHAR>{0, 0, 0x27, 0x0F, 0xAB}));
}

TEST_F(DiskTest, ReadCapacityOfAHugeDisk) {
    // The last sector is 2^33 - 1, or 0x1FFFFFFFF, which does not fit the 4 bytes of the (10)
    // form. That form answers all ones, which tells the caller to use the (16) form, where the
    // full number fits.
    disk->external_sector_count = 1ull << 33;
    engine_rig::Buffer buffer(16);
    disk_rig::SrbResult r = cdb({SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, buffer.data(), 8);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(buffer.data(), buffer.data() + 4), (std::vector<UCHAR>{0xFF, 0xFF, 0xFF, 0xFF}));
    r = cdb({SCSIOP_SERVICE_ACTION_IN16, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0}, buffer.data(), 12);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(buffer.data(), buffer.data() + 8),
              (std::vector<UCHAR>{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// Writes and reads in every command form, through aligned buffers and buffers at an offset of 4 that
// go through the bounce buffer; what was written reads back in each form.
TEST_F(DiskTest, ReadsAndWritesInEveryFormAndAlignment) {
    const struct {
        const char* name;
        size_t offset;
        int form;  // 10, 12 or 16
    } cases[] = {{"(10) aligned", 0, 10}, {"(10) at offset 4", 4, 10}, {"(16) aligned", 0, 16},
                 {"(12) at offset 4", 4, 12}};
    // Each form moves on by 4 sectors, to 10, 14, 18 and 22, so a read cannot pass on data left by
    // an earlier form.
    uint32_t lba = 10;
    for (const auto& c : cases) {
        const uint32_t n = 4;
        const ULONG bytes = n * kSector;
        // The 8 spare bytes leave room for the offset of 4.
        engine_rig::Buffer out(bytes + 8), in(bytes + 8);
        // The i * 7 part alone repeats every 256 bytes. Adding i >> 8 makes the repeats differ, so
        // data moved by a whole 256 bytes is noticed.
        for (ULONG i = 0; i < bytes; ++i) out.data()[c.offset + i] = (UCHAR)(lba * 3 + i * 7 + (i >> 8));
        std::memset(in.data(), 0xEE, in.size());
        // The (12) form is the (10) block grown by two bytes with its operation replaced; both
        // keep the block address in bytes 2 to 5.
        auto command = [&](UCHAR op10) {
            if (c.form == 16) return rw16(op10 == SCSIOP_READ ? SCSIOP_READ16 : SCSIOP_WRITE16, lba, n);
            std::vector<UCHAR> v = rw10(op10, lba, (uint16_t)n);
            if (c.form == 12) {
                v.resize(12, 0);
                v[0] = op10 == SCSIOP_READ ? SCSIOP_READ12 : SCSIOP_WRITE12;
            }
            return v;
        };
        disk_rig::SrbResult w = cdb(command(SCSIOP_WRITE), out.data() + c.offset, bytes);
        EXPECT_EQ(w.status, STATUS_SUCCESS) << c.name;
        EXPECT_EQ(w.srb_status, SRB_STATUS_SUCCESS) << c.name;
        EXPECT_EQ(w.information, bytes) << c.name;
        disk_rig::SrbResult r = cdb(command(SCSIOP_READ), in.data() + c.offset, bytes);
        EXPECT_EQ(r.status, STATUS_SUCCESS) << c.name;
        EXPECT_EQ(r.information, bytes) << c.name;
        EXPECT_EQ(0, std::memcmp(in.data() + c.offset, out.data() + c.offset, bytes)) << c.name;
        // Byte 0 lies in front of the caller's buffer. It keeps its fill only if the copy back
        // from the bounce buffer starts at the offset.
        if (c.offset) {
            EXPECT_EQ(in.data()[0], 0xEE) << c.name;
        }
        lba += n;
    }
    // The buffers at an offset went through bounce buffers, and none outlives its request.
    EXPECT_GE(nrvplat::pool_stats("NRVR").total, 4u);
    // Two rows at an offset, each with a write and a read, make the 4 allocations counted above.
    // The release is polled for, since it may come after the request has completed.
    EXPECT_TRUE(eventually([] { return nrvplat::pool_stats("NRVR").live_count == 0; }));
}

// The wrapping block address is chosen for its product: with 1016-byte sectors it comes to 2^64 +
// 760, so a check on the 64-bit byte offset would see 760 and let it through. The check has to
// hold for the block number itself.
TEST_F(DiskTest, RangesPastTheCapacityOrOfPartSectorsAreRefused) {
    engine_rig::Buffer buffer(2 * kSector);
    std::memset(buffer.data(), 0x5A, buffer.size());
    const struct {
        const char* name;
        std::vector<UCHAR> cdb;
        ULONG length;
        NTSTATUS status;
    } cases[] = {
        {"ends on the last sector", rw10(SCSIOP_WRITE, kCapacity - 2, 2), 2 * kSector, STATUS_SUCCESS},
        {"ends one sector past", rw10(SCSIOP_WRITE, kCapacity - 1, 2), 2 * kSector, STATUS_INVALID_BLOCK_LENGTH},
        {"starts past the end", rw10(SCSIOP_READ, kCapacity + 1, 1), kSector, STATUS_INVALID_BLOCK_LENGTH},
        // block x sector size wraps to a small offset in 64 bits
        {"block address that wraps", rw16(SCSIOP_WRITE16, (1ull << 63) / kSector * 2 + 1, 1), kSector,
         STATUS_INVALID_BLOCK_LENGTH},
        {"largest block address", rw16(SCSIOP_READ16, ~0ull, 1), kSector, STATUS_INVALID_BLOCK_LENGTH},
        // Only whole sectors move: a part sector would be reported written, and a read of one never ends.
        {"write of a sector and a half", rw10(SCSIOP_WRITE, 50, 2), kSector + kSector / 2, STATUS_INVALID_BLOCK_LENGTH},
        {"read of a sector and a half", rw10(SCSIOP_READ, 50, 2), kSector + kSector / 2, STATUS_INVALID_BLOCK_LENGTH},
        {"write of less than a sector", rw10(SCSIOP_WRITE, 60, 1), 100, STATUS_INVALID_BLOCK_LENGTH},
    };
    for (const auto& c : cases) {
        const disk_rig::SrbResult r = cdb(c.cdb, buffer.data(), c.length);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.srb_status, c.status == STATUS_SUCCESS ? 0x01 : 0x15) << c.name;
    }
    // The refused part-sector writes left their sectors unwritten.
    engine_rig::Buffer back(2 * kSector);
    // The fill differs from zero, so the zeros compared below must have come from the disk.
    std::memset(back.data(), 0xEE, back.size());
    ASSERT_EQ(cdb(rw10(SCSIOP_READ, 50, 2), back.data(), 2 * kSector).status, STATUS_SUCCESS);
    EXPECT_EQ(back.bytes(), std::vector<uint8_t>(2 * kSector, 0));
}

// The two conditions are told apart by status: a disk that is not present is not ready, while a
// log in its error state fails the operation as an invalid request.
TEST_F(DiskTest, ReadsAndWritesNeedThePresentDiskAndAWorkingLog) {
    engine_rig::Buffer buffer(kSector);
    pipe->disk_present = FALSE;
    EXPECT_EQ(cdb(rw10(SCSIOP_READ, 0, 1), buffer.data(), kSector).status, STATUS_DEVICE_NOT_READY);
    // The disk is made present again first, so the next refusal can come only from the state of
    // the log.
    pipe->disk_present = TRUE;
    nrv_state_assign(&log->state, NRV_LOG_UNRECOVERABLE_ERROR);
    const disk_rig::SrbResult r = cdb(rw10(SCSIOP_WRITE, 0, 1), buffer.data(), kSector);
    EXPECT_EQ(r.status, STATUS_DISK_OPERATION_FAILED);
    EXPECT_EQ(r.srb_status, SRB_STATUS_INVALID_REQUEST);
    // The running state is put back so that the fixture tears down a working log.
    nrv_state_assign(&log->state, NRV_LOG_RUNNING);
}

}  // namespace
