// Whole-track checksums: a SHA-256 tree of 16 KiB pieces (1 MiB in journals of
// version 1), or an XXH3-128 one from version 4 on, hashed on several threads, and the
// pieces' quick prints.
#include "track_hash.h"
#include "track_patches.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <openssl/evp.h>
#include <thread>
// xxHash's code compiled in here: twice as fast as the shared library Debian ships
// (14.6 against 7.5 GB/s for 16 KiB pieces on the benchmark's host), and no library
// to depend on at run time.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "files.h"
#include "parallel.h"

namespace {
// A piece is read and hashed in chunks of kPassChunk: the chunk stays in the processor's
// cache from the read to the last hash of it, and the buffer is small enough to keep.
constexpr size_t kChunk = kPassChunk;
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

constexpr size_t kFastDigest = 16;

std::string Hex(const unsigned char* digest, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex(2 * size, '0');
    for (size_t k = 0; k < size; ++k) {
        hex[2 * k] = kDigits[digest[k] >> 4];
        hex[2 * k + 1] = kDigits[digest[k] & 15];
    }
    return hex;
}

// The fast hash's digest: XXH3-128, its low half first, each half's bytes from the lowest.
void FastDigest(XXH128_hash_t h, unsigned char* out) {
    for (int k = 0; k < 8; ++k) {
        out[k] = static_cast<unsigned char>(h.low64 >> (8 * k));
        out[8 + k] = static_cast<unsigned char>(h.high64 >> (8 * k));
    }
    std::memset(out + kFastDigest, 0, kDigest - kFastDigest);
}

// The checksum of a track of size bytes from its pieces' digests (digestOf(k) for each
// of count pieces, in order), hashed as they come: no copy of them all is made.
std::string Root(uint64_t count, const std::function<const unsigned char*(uint64_t)>& digestOf, uint64_t size,
                 bool fast) {
    unsigned char length[8], digest[kDigest];
    for (int k = 0; k < 8; ++k) length[k] = static_cast<unsigned char>(size >> (8 * k));
    if (fast) {
        XXH3_state_t state;
        XXH3_128bits_reset(&state);
        for (uint64_t k = 0; k < count; ++k) XXH3_128bits_update(&state, digestOf(k), kDigest);
        XXH3_128bits_update(&state, length, sizeof length);
        FastDigest(XXH3_128bits_digest(&state), digest);
        return Hex(digest, kFastDigest);
    }
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned int written = 0;
    bool ok = sha && EVP_DigestInit_ex(sha.get(), Sha256Method(), nullptr) == 1;
    for (uint64_t k = 0; ok && k < count; ++k) ok = EVP_DigestUpdate(sha.get(), digestOf(k), kDigest) == 1;
    if (!ok || EVP_DigestUpdate(sha.get(), length, sizeof length) != 1 ||
        EVP_DigestFinal_ex(sha.get(), digest, &written) != 1)
        return "";
    return Hex(digest, kDigest);
}

std::string Root(const std::vector<unsigned char>& pieces, uint64_t size, bool fast) {
    return Root(
        pieces.size() / kDigest, [&pieces](uint64_t k) { return &pieces[k * kDigest]; }, size, fast);
}

// The digest of piece k: kept, or with the fast hash made from its quick print into scratch.
const unsigned char* DigestOf(const TrackPieces& pieces, uint64_t k, unsigned char* scratch) {
    if (!pieces.digests.empty()) return &pieces.digests[k * kDigest];
    FastDigest({pieces.prints[k].low, pieces.prints[k].high}, scratch);
    return scratch;
}

std::string Root(const TrackPieces& pieces, uint64_t size) {
    unsigned char scratch[kDigest];
    return Root(
        pieces.prints.size(), [&](uint64_t k) { return DigestOf(pieces, k, scratch); }, size, FastHash(pieces.piece));
}

// One pass over a track: what it reads, and what it makes of every piece.
struct Pass {
    int fd = -1;
    uint64_t start = 0;  // the file offset of the bytes hashed; the patches count from it
    uint64_t size = 0;
    uint64_t piece = kPiecesOfVersion1;           // the pieces' bytes
    bool fast = false;                            // XXH3-128, not SHA-256
    const std::vector<Patch>* patches = nullptr;  // sorted by offset; may be empty
    unsigned char* actual = nullptr;              // count x 32: SHA-256 of each piece as read
    unsigned char* patched = nullptr;             // or null: with the patches in place
    PiecePrint* prints = nullptr;                 // or null: quick prints with the patches in place
    const TrackPieces* before = nullptr;          // or null: the quick prints to compare with
    // Or null: the pieces the patches touch (sorted), the only ones that get a digest,
    // into actual in this order (the others keep before's).
    const std::vector<uint64_t>* touched = nullptr;
    ByteWatch* watch = nullptr;  // or null: sees the bytes as read
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> differs{false};

    uint64_t Pieces() const { return (size + piece - 1) / piece; }
    // A thread takes whole pieces, at least 1 MiB of them, at a time.
    uint64_t Span() const { return std::max<uint64_t>(piece, kPiecesOfVersion1) / piece * piece; }
};

PiecePrint QuickPrint(XXH3_state_t* state) {
    XXH128_hash_t h = XXH3_128bits_digest(state);
    return {h.low64, h.high64};
}

// The hashes of the piece being read.
class PieceHashes {
public:
    explicit PieceHashes(Pass& pass)
        : pass_(pass),
          sha_(EVP_MD_CTX_new(), EVP_MD_CTX_free),
          shaPatched_(EVP_MD_CTX_new(), EVP_MD_CTX_free),
          print_(XXH3_createState(), XXH3_freeState),
          fast_(XXH3_createState(), XXH3_freeState),
          fastPatched_(XXH3_createState(), XXH3_freeState) {}
    bool Ready() const { return sha_ && shaPatched_ && print_ && fast_ && fastPatched_; }

    bool Begin(uint64_t k) {
        k_ = k;
        const uint64_t start = k * pass_.piece;
        const std::vector<Patch>& patches = pass_.patches != nullptr ? *pass_.patches : kNone;
        touched_ = AnyPatchIn(patches, start, std::min(pass_.piece, pass_.size - start));
        // After a run, a piece no patch touches is only compared: its digest is known.
        hashActual_ = pass_.before == nullptr || touched_;
        hashPatched_ = pass_.patched != nullptr && touched_;
        quick_ = pass_.prints != nullptr || pass_.before != nullptr;
        if (quick_) XXH3_128bits_reset(print_.get());
        if (pass_.fast) {
            if (hashActual_) XXH3_128bits_reset(fast_.get());
            if (hashPatched_) XXH3_128bits_reset(fastPatched_.get());
            return true;
        }
        bool ok = !hashActual_ || EVP_DigestInit_ex(sha_.get(), Sha256Method(), nullptr) == 1;
        if (hashPatched_) ok = ok && EVP_DigestInit_ex(shaPatched_.get(), Sha256Method(), nullptr) == 1;
        return ok;
    }

    // Bytes of the piece from file offset at; the patches go into them.
    bool Add(uint64_t at, unsigned char* bytes, size_t n) {
        bool ok = true;
        if (hashActual_)
            ok = pass_.fast ? XXH3_128bits_update(fast_.get(), bytes, n) == XXH_OK
                            : EVP_DigestUpdate(sha_.get(), bytes, n) == 1;
        if (touched_) ApplyPatches(*pass_.patches, at, n, bytes);
        if (hashPatched_)
            ok = ok && (pass_.fast ? XXH3_128bits_update(fastPatched_.get(), bytes, n) == XXH_OK
                                   : EVP_DigestUpdate(shaPatched_.get(), bytes, n) == 1);
        if (quick_) XXH3_128bits_update(print_.get(), bytes, n);
        return ok;
    }

    // Where the piece's digest as read goes: null for a piece only compared.
    unsigned char* ActualSlot() const {
        const std::vector<uint64_t>* touched = pass_.touched;
        if (pass_.actual == nullptr) return nullptr;  // the fast hash's pieces: the print is the digest
        if (touched == nullptr) return &pass_.actual[k_ * kDigest];
        const auto at = std::lower_bound(touched->begin(), touched->end(), k_);
        return at != touched->end() && *at == k_ ? &pass_.actual[(at - touched->begin()) * kDigest] : nullptr;
    }

    bool End() {
        unsigned char* actual = ActualSlot();
        if (pass_.touched != nullptr && hashActual_ && actual == nullptr)
            return false;  // a piece hashed anew has its place
        unsigned char scratch[kDigest];
        unsigned int length = 0;
        bool ok = true;
        if (hashActual_ && pass_.fast) {
            if (actual != nullptr) FastDigest(XXH3_128bits_digest(fast_.get()), actual);
        } else if (hashActual_) {
            ok = EVP_DigestFinal_ex(sha_.get(), actual, &length) == 1;
        } else if (actual != nullptr) {
            std::memcpy(actual, DigestOf(*pass_.before, k_, scratch), kDigest);
        }
        if (hashPatched_ && pass_.fast) {
            FastDigest(XXH3_128bits_digest(fastPatched_.get()), &pass_.patched[k_ * kDigest]);
        } else if (hashPatched_) {
            ok = ok && EVP_DigestFinal_ex(shaPatched_.get(), &pass_.patched[k_ * kDigest], &length) == 1;
        } else if (pass_.patched != nullptr) {
            std::memcpy(&pass_.patched[k_ * kDigest], actual, kDigest);
        }
        if (pass_.prints != nullptr) pass_.prints[k_] = QuickPrint(print_.get());
        if (pass_.before != nullptr && !(QuickPrint(print_.get()) == pass_.before->prints[k_])) pass_.differs = true;
        return ok;
    }

private:
    static inline const std::vector<Patch> kNone;
    Pass& pass_;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha_, shaPatched_;
    std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> print_, fast_, fastPatched_;
    uint64_t k_ = 0;
    bool touched_ = false, hashActual_ = false, hashPatched_ = false, quick_ = false;
};

// Hashes spans of pieces of the pass until none is left.
void HashPieces(Pass& pass) {
    unsigned char* chunk = ThreadChunk();
    PieceHashes hashes(pass);
    if (!hashes.Ready()) {
        pass.failed = true;
        return;
    }
    const uint64_t span = pass.Span(), spans = (pass.size + span - 1) / span;
    for (uint64_t s = pass.next++; s < spans && !pass.failed; s = pass.next++) {
        const uint64_t from = s * span, to = std::min(pass.size, from + span);
        uint64_t k = from / pass.piece, pieceEnd = std::min(pass.size, (k + 1) * pass.piece);
        bool ok = hashes.Begin(k);
        for (uint64_t at = from; ok && at < to;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, to - at));
            ok = ReadAllAt(pass.fd, chunk, n, pass.start + at);
            if (ok && pass.watch != nullptr) pass.watch->Seen(at, chunk, n);
            // The chunk's bytes go to the pieces they belong to.
            for (size_t used = 0; ok && used < n;) {
                const size_t part = static_cast<size_t>(std::min<uint64_t>(n - used, pieceEnd - (at + used)));
                ok = hashes.Add(at + used, chunk + used, part);
                used += part;
                if (ok && at + used == pieceEnd) {
                    ok = hashes.End();
                    if (pieceEnd < to) {
                        pieceEnd = std::min(pass.size, (++k + 1) * pass.piece);
                        ok = ok && hashes.Begin(k);
                    }
                }
            }
            at += n;
        }
        if (!ok) {
            pass.failed = true;
            return;
        }
    }
}

// Runs the pass on up to threads threads; false when a read failed.
bool RunPass(Pass& pass, unsigned threads) {
    const uint64_t spans = (pass.size + pass.Span() - 1) / pass.Span();
    threads = static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(threads, spans)));
    HashPool::Shared().Run([&] { HashPieces(pass); }, threads - 1);
    return !pass.failed;
}
}  // namespace

unsigned char* ThreadChunk() {
    // Kept by the thread for every later pass; its bytes need no zeroing, every
    // chunk is read into it before use.
    thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[kPassChunk]);
    return buffer.get();
}

void HashPiece(const unsigned char* bytes, size_t size, uint64_t piece, unsigned char* digest, PiecePrint& print) {
    const XXH128_hash_t h = XXH3_128bits(bytes, size);
    print = {h.low64, h.high64};
    // The fast hash of a piece is its quick print.
    if (!FastHash(piece)) Sha256(bytes, size, digest);
    else if (digest != nullptr) FastDigest(h, digest);
}

std::string PiecesChecksum(const TrackPieces& pieces, uint64_t size) { return Root(pieces, size); }

unsigned HashThreads(unsigned jobs) {
    const unsigned cores = UsableProcessors();
    return std::max(1u, std::min(8u, cores / std::max(1u, jobs)));
}

namespace {
void Aim(Pass& pass, const TrackBytes& bytes, uint64_t piece) {
    pass.fd = bytes.fd;
    pass.start = bytes.start;
    pass.size = bytes.size;
    pass.piece = PieceBytes(piece);
    pass.fast = FastHash(piece);
}

// The checksum, and with patches the patched one too, from one pass.
TrackChecksum Checksum(const TrackBytes& bytes, uint64_t piece, const std::vector<Patch>* patches, unsigned threads) {
    Pass pass;
    Aim(pass, bytes, piece);
    static const std::vector<Patch> kNoPatches;
    pass.patches = patches != nullptr ? patches : &kNoPatches;
    std::vector<unsigned char> actualPieces(pass.Pieces() * kDigest),
        patchedPieces(patches ? pass.Pieces() * kDigest : 0);
    pass.actual = actualPieces.data();
    if (patches != nullptr) pass.patched = patchedPieces.data();
    TrackChecksum sum;
    if (!RunPass(pass, threads)) return sum;
    sum.read = true;
    sum.actual = Root(actualPieces, bytes.size, pass.fast);
    if (patches != nullptr) sum.patched = Root(patchedPieces, bytes.size, pass.fast);
    return sum;
}

// A recheck that finds the track changed: its checksum read all anew.
RecheckResult Changed(const TrackBytes& bytes, uint64_t piece, unsigned threads) {
    TrackChecksum sum = ChecksumOf(bytes, piece, threads);
    return {sum.read, false, sum.actual};
}
}  // namespace

TrackChecksum ChecksumOf(const TrackBytes& bytes, uint64_t piece, unsigned threads) {
    return Checksum(bytes, piece, nullptr, threads);
}

TrackChecksum ChecksumWithPatches(const TrackBytes& bytes, uint64_t piece, const std::vector<Patch>& patches,
                                  unsigned threads) {
    return Checksum(bytes, piece, &patches, threads);
}

TrackPieces PrintPieces(const TrackBytes& bytes, uint64_t piece, unsigned threads) {
    Pass pass;
    Aim(pass, bytes, piece);
    TrackPieces pieces;
    pieces.piece = piece;
    if (!pass.fast) pieces.digests.assign(pass.Pieces() * kDigest, 0);
    pieces.prints.assign(pass.Pieces(), PiecePrint{});
    pass.actual = pass.fast ? nullptr : pieces.digests.data();
    pass.prints = pieces.prints.data();
    if (!RunPass(pass, threads)) return TrackPieces{};
    pieces.read = true;
    pieces.checksum = Root(pieces, bytes.size);
    return pieces;
}

RecheckResult RecheckAgainst(const TrackBytes& bytes, const TrackPieces& before, const std::vector<Patch>& patches,
                             unsigned threads, ByteWatch* watch) {
    Pass pass;
    Aim(pass, bytes, before.piece);
    if (pass.piece == 0) return {};
    // Another size: no piece can be compared, so the track is not the one hashed before.
    if (before.prints.size() != pass.Pieces()) return Changed(bytes, before.piece, threads);
    // Only the pieces a patch touches are hashed anew: their digests alone are kept.
    std::vector<uint64_t> touched;
    for (const Patch& p : patches)
        for (uint64_t k : {p.offset / pass.piece, std::min(p.offset + 3, bytes.size - 1) / pass.piece})
            if (p.offset < bytes.size && (touched.empty() || touched.back() < k)) touched.push_back(k);
    std::vector<unsigned char> touchedDigests(touched.size() * kDigest);
    pass.patches = &patches;
    pass.actual = touchedDigests.data();
    pass.touched = &touched;
    pass.before = &before;
    pass.watch = watch;
    if (!RunPass(pass, threads)) return {};
    // A piece that changed where no patch is kept its old digest: hash it all anew.
    if (pass.differs) return Changed(bytes, before.piece, threads);
    size_t next = 0;  // Root asks for the pieces in order
    unsigned char scratch[kDigest];
    return {true, true,
            Root(
                pass.Pieces(),
                [&](uint64_t k) {
                    while (next < touched.size() && touched[next] < k) ++next;
                    return next < touched.size() && touched[next] == k ? &touchedDigests[next * kDigest]
                                                                       : DigestOf(before, k, scratch);
                },
                bytes.size, pass.fast)};
}
