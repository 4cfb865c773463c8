// Whole-track checksums: SHA-256 tree of 1 MiB pieces, hashed on several threads.
#include "track_hash.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <openssl/evp.h>
#include <thread>

#include "files.h"

namespace {
constexpr uint64_t kPiece = 1 << 20;
constexpr size_t kDigest = 32;

void Sha256(const unsigned char* data, size_t size, unsigned char* out) {
    unsigned int length = 0;
    EVP_Digest(data, size, out, &length, EVP_sha256(), nullptr);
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

// Puts the patch bytes that fall inside [start, start + length) into the piece;
// true when any did.
bool ApplyPatches(const std::vector<Patch>& patches, uint64_t start, size_t length,
                  unsigned char* piece) {
    auto first = std::lower_bound(patches.begin(), patches.end(), start >= 3 ? start - 3 : 0,
                                  [](const Patch& p, uint64_t at) { return p.offset < at; });
    bool any = false;
    for (auto p = first; p != patches.end() && p->offset < start + length; ++p) {
        for (uint64_t b = 0; b < 4; ++b) {
            uint64_t at = p->offset + b;
            if (at < start || at >= start + length) continue;
            piece[at - start] = p->bytes[b];
            any = true;
        }
    }
    return any;
}
}  // namespace

unsigned HashThreads(unsigned jobs) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::max(1u, std::min(8u, cores / std::max(1u, jobs)));
}

bool HashTrack(int fd, uint64_t size, const std::vector<Patch>& patches, unsigned threads,
               std::string& actual, std::string* patched) {
    const uint64_t count = (size + kPiece - 1) / kPiece;
    std::vector<unsigned char> actualPieces(count * kDigest), patchedPieces(count * kDigest);
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        std::vector<unsigned char> piece(kPiece);
        for (uint64_t k = next++; k < count && !failed; k = next++) {
            uint64_t start = k * kPiece;
            size_t length = static_cast<size_t>(std::min(kPiece, size - start));
            if (!ReadAllAt(fd, piece.data(), length, start)) {
                failed = true;
                return;
            }
            Sha256(piece.data(), length, &actualPieces[k * kDigest]);
            if (patched == nullptr) continue;
            if (ApplyPatches(patches, start, length, piece.data())) {
                Sha256(piece.data(), length, &patchedPieces[k * kDigest]);
            } else {
                std::memcpy(&patchedPieces[k * kDigest], &actualPieces[k * kDigest], kDigest);
            }
        }
    };
    threads = static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(threads, count)));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    if (failed) return false;
    actual = Root(actualPieces, size);
    if (patched != nullptr) *patched = Root(patchedPieces, size);
    return true;
}
