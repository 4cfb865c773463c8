// The repairs' records: the write-back copy of a stretch of the file and the
// repairs pending in it (eliminate.cpp). Plain records.
#pragma once
#include <cstddef>
#include <cstdint>

// Repairs are made in a small write-back copy of the file: a stretch of it is
// read once, the repairs that fall into it are made there, each reading the
// bytes as the earlier ones left them, and the changed range goes back to the
// file in one write. A range is written out before any other read and at the
// end, so a read failure still finds the earlier repairs in the file. Should the
// write stop part-way, the repair it stopped inside is undone, so that every
// repair is either whole or absent; the earlier ones are complete and the later
// ones never reach the file. Consecutive repairs share a write only while they
// are close together, so that long untouched stretches are not rewritten.
constexpr uint32_t kStretchBytes = 32 * 1024;
constexpr uint32_t kRepairBytes = 12;
constexpr size_t kMaxPending = kStretchBytes / 4 + 1;  // positions grow by a frame at least

struct PendingRepair {
    uint64_t offset;
    unsigned char before[kRepairBytes];  // the bytes as they were before this repair
};

// The repairs' part of the run's state record.
struct RepairStretch {
    uint64_t start = 0;  // bytes holds file bytes [start, start + length)
    size_t length = 0;
    size_t pendingCount = 0;
    uint64_t dirtyStart = 0, dirtyEnd = 0;  // repaired in memory, not yet in the file
    unsigned char bytes[kStretchBytes];
    PendingRepair pending[kMaxPending];
};
