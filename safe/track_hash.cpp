// Whole-track checksums: SHA-256 tree of 1 MiB pieces, hashed on several threads, and
// the pieces' quick prints.
#include "track_hash.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <thread>
#include <xxhash.h>

#include "files.h"

namespace {
constexpr uint64_t kPiece = 1 << 20;
// A piece is read and hashed in chunks this size: the chunk stays in the processor's
// cache from the read to the last hash of it, and the buffer is small enough to keep.
constexpr size_t kChunk = 64 << 10;
constexpr size_t kDigest = 32;

const EVP_MD* Sha256Method() {
    // Fetched once: a fetch for every piece would cost more than hashing a small one.
    static const EVP_MD* method = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? static_cast<const EVP_MD*>(fetched) : EVP_sha256();
    }();
    return method;
}

void Sha256(const unsigned char* data, size_t size, unsigned char* out) {
    unsigned int length = 0;
    EVP_Digest(data, size, out, &length, Sha256Method(), nullptr);
}

std::string Hex(const unsigned char* digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex(2 * kDigest, '0');
    for (size_t k = 0; k < kDigest; ++k) {
        hex[2 * k] = kDigits[digest[k] >> 4];
        hex[2 * k + 1] = kDigits[digest[k] & 15];
    }
    return hex;
}

std::string Root(const std::vector<unsigned char>& pieces, uint64_t size) {
    std::vector<unsigned char> all(pieces);
    for (int k = 0; k < 8; ++k) all.push_back(static_cast<unsigned char>(size >> (8 * k)));
    unsigned char digest[kDigest];
    Sha256(all.data(), all.size(), digest);
    return Hex(digest);
}

// The first patch that may touch bytes at or after start (a patch is 4 bytes long).
std::vector<Patch>::const_iterator FirstPatch(const std::vector<Patch>& patches, uint64_t start) {
    return std::lower_bound(patches.begin(), patches.end(), start >= 3 ? start - 3 : 0,
                            [](const Patch& p, uint64_t at) { return p.offset < at; });
}

bool AnyPatchIn(const std::vector<Patch>& patches, uint64_t start, uint64_t length) {
    auto first = FirstPatch(patches, start);
    return first != patches.end() && first->offset < start + length;
}

// Puts the patch bytes that fall inside [start, start + length) into the chunk.
void ApplyPatches(const std::vector<Patch>& patches, uint64_t start, size_t length, unsigned char* chunk) {
    for (auto p = FirstPatch(patches, start); p != patches.end() && p->offset < start + length; ++p) {
        for (uint64_t b = 0; b < 4; ++b) {
            uint64_t at = p->offset + b;
            if (at >= start && at < start + length) chunk[at - start] = p->bytes[b];
        }
    }
}

// Threads that stay for the whole run and help hash whichever track asks, instead of
// new threads (with their stacks and buffers) for every pass over every track.
class HashPool {
public:
    // Never destroyed: its threads wait for work until the process ends.
    static HashPool& Shared() {
        static HashPool* pool = new HashPool;
        return *pool;
    }

    // Runs work on this thread and on up to helpers threads of the pool at once, and
    // returns when every one of those runs has returned. work must end only when
    // nothing is left to do, so that a helper that joins late finds nothing.
    void Run(const std::function<void()>& work, unsigned helpers) {
        Task task{&work, helpers, 0};
        if (helpers > 0) {
            std::lock_guard<std::mutex> hold(lock_);
            for (; idle_ < helpers; ++idle_) std::thread([this] { Serve(); }).detach();
            queue_.push_back(&task);
        }
        wake_.notify_all();
        work();
        std::unique_lock<std::mutex> hold(lock_);
        if (task.wanted > 0) {
            queue_.erase(std::find(queue_.begin(), queue_.end(), &task));
            task.wanted = 0;
        }
        done_.wait(hold, [&] { return task.running == 0; });
    }

private:
    struct Task {
        const std::function<void()>* work;
        unsigned wanted;   // helpers that may still join
        unsigned running;  // helpers running it now
    };

    void Serve() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return !queue_.empty(); });
            Task* task = queue_.front();
            if (--task->wanted == 0) queue_.pop_front();
            ++task->running;
            --idle_;
            hold.unlock();
            (*task->work)();
            hold.lock();
            ++idle_;
            if (--task->running == 0) done_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_, done_;
    std::deque<Task*> queue_;  // tasks that want more helpers
    unsigned idle_ = 0;        // pool threads not running a task
};

// One pass over a track: what it reads, and what it makes of every piece.
struct Pass {
    int fd = -1;
    uint64_t size = 0;
    const std::vector<Patch>* patches = nullptr;  // sorted by offset; may be empty
    unsigned char* actual = nullptr;              // count x 32: SHA-256 of each piece as read
    unsigned char* patched = nullptr;             // or null: with the patches in place
    PiecePrint* prints = nullptr;                 // or null: quick prints with the patches in place
    const PiecePrint* expected = nullptr;         // or null: the quick prints to compare with
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> differs{false};
};

PiecePrint QuickPrint(XXH3_state_t* state) {
    XXH128_hash_t h = XXH3_128bits_digest(state);
    return {h.low64, h.high64};
}

// Hashes pieces of the pass until none is left.
void HashPieces(Pass& pass) {
    const uint64_t count = (pass.size + kPiece - 1) / kPiece;
    const std::vector<Patch> none;
    const std::vector<Patch>& patches = pass.patches != nullptr ? *pass.patches : none;
    const bool quick = pass.prints != nullptr || pass.expected != nullptr;
    // Kept by the thread for every later pass; its bytes need no zeroing, every
    // chunk is read into it before use.
    thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
    unsigned char* chunk = buffer.get();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free),
        shaPatched(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> print(XXH3_createState(), XXH3_freeState);
    if (!sha || !shaPatched || !print) {
        pass.failed = true;
        return;
    }
    for (uint64_t k = pass.next++; k < count && !pass.failed; k = pass.next++) {
        const uint64_t start = k * kPiece, length = std::min(kPiece, pass.size - start);
        const bool touched = AnyPatchIn(patches, start, length);
        const bool both = pass.patched != nullptr && touched;
        bool ok = EVP_DigestInit_ex(sha.get(), Sha256Method(), nullptr) == 1;
        if (both) ok = ok && EVP_DigestInit_ex(shaPatched.get(), Sha256Method(), nullptr) == 1;
        if (quick) XXH3_128bits_reset(print.get());
        for (uint64_t at = start; ok && at < start + length; at += kChunk) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, start + length - at));
            ok = ReadAllAt(pass.fd, chunk, n, at) && EVP_DigestUpdate(sha.get(), chunk, n) == 1;
            if (!ok) break;
            if (touched) ApplyPatches(patches, at, n, chunk);
            if (both) ok = EVP_DigestUpdate(shaPatched.get(), chunk, n) == 1;
            if (quick) XXH3_128bits_update(print.get(), chunk, n);
        }
        unsigned int digestLength = 0;
        ok = ok && EVP_DigestFinal_ex(sha.get(), &pass.actual[k * kDigest], &digestLength) == 1;
        if (both) {
            ok = ok && EVP_DigestFinal_ex(shaPatched.get(), &pass.patched[k * kDigest], &digestLength) == 1;
        } else if (pass.patched != nullptr) {
            std::memcpy(&pass.patched[k * kDigest], &pass.actual[k * kDigest], kDigest);
        }
        if (!ok) {
            pass.failed = true;
            return;
        }
        if (pass.prints != nullptr) pass.prints[k] = QuickPrint(print.get());
        if (pass.expected != nullptr && !(QuickPrint(print.get()) == pass.expected[k])) pass.differs = true;
    }
}

// Runs the pass on up to threads threads; false when a read failed.
bool RunPass(Pass& pass, unsigned threads) {
    const uint64_t count = (pass.size + kPiece - 1) / kPiece;
    threads = static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(threads, count)));
    HashPool::Shared().Run([&] { HashPieces(pass); }, threads - 1);
    return !pass.failed;
}

uint64_t PieceCount(uint64_t size) { return (size + kPiece - 1) / kPiece; }
}  // namespace

unsigned HashThreads(unsigned jobs) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::max(1u, std::min(8u, cores / std::max(1u, jobs)));
}

bool HashTrack(int fd, uint64_t size, const std::vector<Patch>& patches, unsigned threads,
               std::string& actual, std::string* patched) {
    const uint64_t count = PieceCount(size);
    std::vector<unsigned char> actualPieces(count * kDigest), patchedPieces(count * kDigest);
    Pass pass;
    pass.fd = fd;
    pass.size = size;
    pass.patches = &patches;
    pass.actual = actualPieces.data();
    if (patched != nullptr) pass.patched = patchedPieces.data();
    if (!RunPass(pass, threads)) return false;
    actual = Root(actualPieces, size);
    if (patched != nullptr) *patched = Root(patchedPieces, size);
    return true;
}

bool HashTrack(int fd, uint64_t size, unsigned threads, std::string& actual, PiecePrints& prints) {
    const uint64_t count = PieceCount(size);
    std::vector<unsigned char> actualPieces(count * kDigest);
    prints.assign(count, PiecePrint{});
    Pass pass;
    pass.fd = fd;
    pass.size = size;
    pass.actual = actualPieces.data();
    pass.prints = prints.data();
    if (!RunPass(pass, threads)) return false;
    actual = Root(actualPieces, size);
    return true;
}

bool HashTrack(int fd, uint64_t size, const std::vector<Patch>& patches, unsigned threads,
               std::string& actual, const PiecePrints& expected, bool& same) {
    const uint64_t count = PieceCount(size);
    if (expected.size() != count) {
        // Another size: no piece can be compared, so the track is not the one printed.
        same = false;
        return HashTrack(fd, size, {}, threads, actual, nullptr);
    }
    std::vector<unsigned char> actualPieces(count * kDigest);
    Pass pass;
    pass.fd = fd;
    pass.size = size;
    pass.patches = &patches;
    pass.actual = actualPieces.data();
    pass.expected = expected.data();
    if (!RunPass(pass, threads)) return false;
    actual = Root(actualPieces, size);
    same = !pass.differs;
    return true;
}
