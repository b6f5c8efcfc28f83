// Sealed streams against the bare cipher: 256 MiB in 64 KiB pieces through sealStream and
// openStream, and the same buffers through AES-256-GCM with one reused EVP context. The figure
// that matters is the ratio of the two throughputs, printed at the end (the aim is >= 0.85).

#include "bench_quick.h"
#include "byte_stream.h"
#include "secure.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The full run is 256 MiB in 4096 pieces, the quick one 1 MiB in 16. The division has to come out
// even: every benchmark reports kTotal bytes while the sources hand out kPieces whole chunks, so a
// remainder would falsify the throughput.
const qsizetype kTotal = benchSize<qsizetype>(qsizetype(256) * 1024 * 1024, 1024 * 1024);
const qsizetype kPieces = kTotal / kStreamChunk;

// The buffer starts uninitialized because RAND_bytes overwrites all of it. The length goes through
// an int, so n must stay below 2 GiB.
QByteArray randomBytes(qsizetype n) {
    QByteArray out(n, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), int(n));
    return out;
}

// Hands out the same buffers again and again, shared rather than copied, so that only the
// sealing itself is measured.
class RepeatSource : public ByteSource {
public:
    // The count is separate from the number of buffers: one plain chunk with a count of 4096
    // stands for 256 MiB, while the sealed pieces are given their own number as count, so each
    // goes out once and in order.
    RepeatSource(const std::vector<QByteArray> &pieces, qsizetype count)
        : _pieces(pieces), _count(count) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        // Once the count is reached _given no longer moves, so further calls keep reporting the
        // end.
        if (_given == _count)
            co_return std::nullopt;
        // The index wraps around, so the vector must not be empty. Returning a QByteArray only
        // raises its reference count.
        co_return _pieces[size_t(_given++ % qsizetype(_pieces.size()))];
    }

private:
    // Held by reference: the vector must outlive the source, which the static fixture sees to.
    const std::vector<QByteArray> &_pieces;
    qsizetype _count;
    qsizetype _given = 0;
};

// Owning the source by value keeps it alive in the coroutine frame across every suspension. The
// total gives callers a result that depends on all the pieces.
QCoro::Task<qint64> drain(std::unique_ptr<ByteSource> source) {
    qint64 total = 0;
    while (auto piece = co_await source->next())
        total += piece->size();
    co_return total;
}

// Derives the AES key of a pair of devices outside the library: X25519 gives a shared secret, and
// HKDF with SHA-256 turns it into 32 bytes. It has to agree with the key the streams are sealed
// under, or the bare cipher would refuse every sealed chunk.
QByteArray pairKeyOf(const QByteArray &seed, const QByteArray &peerPublic, const QString &idA,
                     const QString &idB) {
    const auto u = [](const QByteArray &b) {
        return reinterpret_cast<const unsigned char *>(b.constData());
    };
    // Exactly 32 bytes are read from each array whatever its size, so both must hold at least that
    // many.
    EVP_PKEY *own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u(seed), 32);
    EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u(peerPublic), 32);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(own, nullptr);
    unsigned char secret[32];
    // Goes in as the room in the buffer and comes back as the bytes written, which is why it is
    // set again before the second derivation.
    size_t length = sizeof secret;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, secret, &length);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);

    // The ids are put in order first, so both sides build the same text: "a" with "b" and "b" with
    // "a" both give "a|b".
    const QByteArray info = (idA < idB ? idA + "|" + idB : idB + "|" + idA).toUtf8();
    QByteArray key(32, '\0');
    length = 32;
    ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
    // The salt is the first nine bytes of the label, without a terminator, so the label must be at
    // least that long.
    EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char *>(kProtocolLabel), 9);
    EVP_PKEY_CTX_set1_hkdf_key(ctx, secret, 32);
    EVP_PKEY_CTX_add1_hkdf_info(ctx, u(info), int(info.size()));
    EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char *>(key.data()), &length);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// Members are initialized in the order they are declared: the seed before alice, both devices
// before the key and the associated data, and the constructor body last. Moving a member can make
// another read it before it exists.
struct Fixture {
    // Kept beside alice because pairKeyOf needs the raw private key.
    QByteArray aliceSeed = DeviceKeys::newSeed();
    std::shared_ptr<DeviceKeys> alice = DeviceKeys::fromSeed(aliceSeed);
    std::shared_ptr<DeviceKeys> bob = DeviceKeys::fromSeed(DeviceKeys::newSeed());
    std::vector<QByteArray> plain{randomBytes(kStreamChunk)};
    // Holds kPieces + 1 entries, 4097 in the full run, so chunk k is at index k + 1. Each chunk is
    // followed by its 16-byte tag.
    std::vector<QByteArray> sealed; // header, then every chunk of the 256 MiB stream
    QByteArray key = pairKeyOf(aliceSeed, bob->publicKey(), alice->id(), bob->id());
    // Must match byte for byte what the stream authenticates. Unlike the ids in the key derivation
    // these are not sorted: the sender comes first.
    QByteArray aad = QByteArray(kProtocolLabel) + "|file:bench|" + alice->id().toUtf8() + "|" +
                     bob->id().toUtf8();

    // Seals the whole stream once, so that the opening benchmarks have their input ready and never
    // time any sealing.
    Fixture() {
        auto stream = alice->sealStream(bob->id(), bob->publicKey(), "file:bench",
                                        std::make_unique<RepeatSource>(plain, kPieces));
        while (auto piece = QCoro::waitFor(stream->next()))
            sealed.push_back(*piece);
    }
};

// Built on first use. The benchmarks call it ahead of their timing loop, so the setup is not
// measured.
Fixture &fixture() {
    static Fixture f;
    return f;
}

// A stream is used up by reading it, so each iteration makes a new one and its setup counts
// towards the time.
void BM_SealStream(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        auto stream = f.alice->sealStream(f.bob->id(), f.bob->publicKey(), "file:bench",
                                          std::make_unique<RepeatSource>(f.plain, kPieces));
        benchmark::DoNotOptimize(QCoro::waitFor(drain(std::move(stream))));
    }
    // Only plain bytes count, not the header or the tags. All four benchmarks do the same, which
    // makes their throughputs comparable.
    state.SetBytesProcessed(state.iterations() * kTotal);
}

// The roles are swapped: bob opens with alice's id and public key, under the same label she sealed
// with.
void BM_OpenStream(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        auto stream = f.bob->openStream(f.alice->id(), f.alice->publicKey(), "file:bench",
                                        std::make_unique<RepeatSource>(f.sealed, f.sealed.size()));
        benchmark::DoNotOptimize(QCoro::waitFor(drain(std::move(stream))));
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

// The bare cipher over the same buffers: one context keyed once, and for every 64 KiB chunk the
// chunk's nonce, the associated data with its last-chunk flag, the data and the tag. Sealing
// writes into one reused buffer; opening reads the very chunks that BM_OpenStream opens.
void rawChunks(benchmark::State &state, bool encrypt) {
    Fixture &f = fixture();
    const auto u = [](const QByteArray &b) {
        return reinterpret_cast<const unsigned char *>(b.constData());
    };
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Sets the cipher and the key without a nonce. The calls in the loop pass null for both, which
    // keeps the expanded key and changes only the nonce.
    EVP_CipherInit_ex(ctx, cipher, nullptr, u(f.key), nullptr, encrypt);
    // The 16 extra bytes take the tag when sealing.
    std::vector<unsigned char> out(kStreamChunk + 16);
    unsigned char nonce[12] = {};
    // The first 8 bytes of the stream header start every nonce; the chunk number fills the other
    // 4.
    memcpy(nonce, f.sealed[0].constData(), 8);
    int length = 0;
    qint64 refused = 0;
    for (auto _ : state) {
        for (qsizetype k = 0; k < kPieces; ++k) {
            // The chunk number goes in with its highest byte first: chunk 258 gives 0, 0, 1, 2.
            nonce[8] = (unsigned char)(k >> 24);
            nonce[9] = (unsigned char)(k >> 16);
            nonce[10] = (unsigned char)(k >> 8);
            nonce[11] = (unsigned char)k;
            const unsigned char last = k == kPieces - 1 ? 1 : 0;
            EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, encrypt);
            // A null output marks the input as associated data, which GCM takes before any of the
            // message. The flag byte follows in a second call and continues the same data.
            EVP_CipherUpdate(ctx, nullptr, &length, u(f.aad), int(f.aad.size()));
            EVP_CipherUpdate(ctx, nullptr, &length, &last, 1);
            const QByteArray &in = encrypt ? f.plain[0] : f.sealed[size_t(k) + 1];
            // The length is that of the plain chunk in both directions, so the tag at the end of a
            // sealed piece is not decrypted as data.
            EVP_CipherUpdate(ctx, out.data(), &length, u(in), int(kStreamChunk));
            // When opening, the tag must be set before the final call, which compares it. When
            // sealing, it exists only after that call.
            if (!encrypt)
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                    const_cast<char *>(in.constData() + kStreamChunk));
            // On opening, a result other than 1 means the tag did not match. GCM writes no bytes
            // here.
            if (EVP_CipherFinal_ex(ctx, out.data() + kStreamChunk, &length) != 1)
                ++refused;
            if (encrypt)
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kStreamChunk);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
    // A refusal shows that the key, nonce or associated data differ from the stream's, so the
    // comparison would be void. The error also keeps the run out of the ratios.
    if (refused)
        state.SkipWithError("the bare cipher refused chunks of the sealed stream");
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

void BM_RawSeal(benchmark::State &state) {
    rawChunks(state, true);
}
void BM_RawOpen(benchmark::State &state) {
    rawChunks(state, false);
}

// Seven repetitions of at least half a second each (one run in the quick mode), interleaved at
// random (see main), so that a busy machine slows ours and the bare cipher alike; the ratio is
// taken of the medians.
void repeated(benchmark::internal::Benchmark *benchmark) {
    if (quickBench())
        benchmark->Iterations(1);
    else
        benchmark->MinTime(0.5)->Repetitions(7);
}
BENCHMARK(BM_SealStream)->Unit(benchmark::kMillisecond)->Apply(repeated);
BENCHMARK(BM_RawSeal)->Unit(benchmark::kMillisecond)->Apply(repeated);
BENCHMARK(BM_OpenStream)->Unit(benchmark::kMillisecond)->Apply(repeated);
BENCHMARK(BM_RawOpen)->Unit(benchmark::kMillisecond)->Apply(repeated);

// Remembers the throughput of every repetition so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Prints the normal table first, then collects the samples.
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const auto found = run.counters.find("bytes_per_second");
            // Repetitions also yield aggregate rows such as the mean, which must not be mixed in
            // with the samples. The bare function name is the key because the full name carries
            // suffixes for the settings, and main looks up "BM_SealStream".
            if (found != run.counters.end() && run.run_type == Run::RT_Iteration &&
                !run.error_occurred)
                _throughput[run.run_name.function_name].push_back(found->second.value);
        }
    }
    // Sorts a copy and takes the middle value, index 3 of 7. Zero means there were no samples.
    double median(const std::string &name) const {
        const auto found = _throughput.find(name);
        if (found == _throughput.end() || found->second.empty())
            return 0;
        std::vector<double> values = found->second;
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }

private:
    std::map<std::string, std::vector<double>> _throughput;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    // Placed right after the program name, so that the same flag given on the command line comes
    // later and wins.
    args.insert(args.begin() + 1, interleave);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    // Initialize has taken out the flags it knows and lowered the count; anything left is a
    // mistake.
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ratio = [&](const char *what, const char *ours, const char *raw) {
        const double a = reporter.median(ours);
        const double b = reporter.median(raw);
        // No line is printed when a benchmark was filtered out or failed, which also avoids
        // dividing by zero.
        if (a <= 0 || b <= 0)
            return;
        std::printf("%s: sealed stream %.0f MiB/s, bare AES-256-GCM %.0f MiB/s, ratio %.3f "
                    "(medians; aim >= 0.85)\n",
                    what, a / 1048576.0, b / 1048576.0, a / b);
    };
    ratio("seal", "BM_SealStream", "BM_RawSeal");
    ratio("open", "BM_OpenStream", "BM_RawOpen");
    return 0;
}
