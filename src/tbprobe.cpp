/*
 * Registers endgame table files found in the configured directories and answers win/draw/loss,
 * distance-to-mate and distance-to-zero probes from them. TB_init enters the names whose WDL file
 * exists into a hash table keyed by material; a file is mapped, checked and given its decoders on
 * the first probe that needs it, under tbMutex. A probe then maps piece squares to an index,
 * decompresses the value there, and the searches above it add what captures, en passant and
 * zeroing moves change. The root functions turn the results into ranks and scores for root moves.
 * Freeing must not overlap with probes.
 */
#include "tbprobe.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bitboard.h"
#include "misc.h"
#include "movegen.h"
#include "search.h"

int TB_MaxCardinality = 0;
int TB_MaxCardinalityDTM = 0;

namespace {

// These values index tbSuffix, tbMagic and the data, mapping and ready arrays of an entry, so
// their order must match those lists.
enum { WDL = 0, DTM = 1, DTZ = 2 };
// Tables without pawns use PIECE_ENC. With pawns, WDL and DTZ files are divided by the file of the
// leading pawn and DTM files by its rank. The code takes enc - 1 as an index into Flap, PawnTwist
// and PawnIdx, so the pawn encodings must stay 1 and 2.
enum { PIECE_ENC = 0, FILE_ENC = 1, RANK_ENC = 2 };

constexpr int TbPieces = 7;
// This gives 4096 slots. TB_init tries 5 + 15 + 15 + 75 + 35 = 145 names and a name takes at most
// two slots, so linear probing reaches an empty one.
constexpr int TbHashBits = 12;
constexpr int TbMaxPiece = 650;
constexpr int TbMaxPawn = 861;
// Full file names: a directory of up to MaxDirLength characters, "/", the table name (at most
// MaxNameLength characters), the suffix and a terminator.
constexpr int MaxDirLength = 4095;
// Names built by TB_init, such as KQRvKB or KQRBvK, reach six characters, which makes the buffer
// 4095 + 1 + 6 + 5 + 1 = 4108 bytes.
constexpr int MaxNameLength = 6;
constexpr int NameBufferSize = MaxDirLength + 1 + MaxNameLength + 5 + 1;

const char* const tbSuffix[3] = {".rtbw", ".rtbm", ".rtbz"};
const std::uint32_t tbMagic[3] = {0x5D23E871, 0x88AC504B, 0xA50C66D7};

// Indexed by wdl + 2, like the tables after it. This is the distance when the best move itself
// zeroes the counter: 1 for a plain win, 101 for a win that the fifty-move rule turns into a draw,
// and negative for the losing side.
const int WdlToDtz[5] = {-1, -101, 0, 101, 1};
// Picks one of the four DTZ value maps by wdl + 2: a win of 2 uses map 0, a loss of -2 map 1,
// outcome 1 map 2 and outcome -1 map 3.
const int WdlToMap[5] = {1, 3, 0, 2, 0};
// Flag bit, by wdl + 2, which says that stored DTZ values already count plies. The zero entries
// fail the test in probe_table, so those outcomes are doubled there.
const std::uint8_t PAFlags[5] = {8, 0, 0, 0, 4};
// Root ranks by wdl + 2. 899 stays just below the 900 from which TB_root_probe_dtz counts a win as
// full under the fifty-move rule.
const int WdlToRank[5] = {-1000, -899, 0, 899, 1000};
const Value WdlToValue[5] = {-(VALUE_MATE_LIMIT - 1), -2, 0, 2, VALUE_MATE_LIMIT - 1};

// Decoder for one side of one sub-table. Its const pointers lead into the mapped file, so the
// record must not be used after the mapping is gone, while base and symLen lie in the record's own
// allocation. idxBits 0 marks a side with one constant value, held in constValue.
struct PairsData {
    const std::uint8_t* indexTable;
    const std::uint8_t* sizeTable;
    const std::uint8_t* data;
    const std::uint8_t* offset;  // 16-bit little-endian code offsets, first one for minLen
    // Number of values a symbol expands to, minus one: a literal has 0 and a pair of two literals
    // has 1.
    std::uint8_t* symLen;
    const std::uint8_t* symPat;
    std::uint8_t blockSize;
    std::uint8_t idxBits;
    std::uint8_t minLen;
    std::uint8_t constValue[2];
    std::uint32_t numSyms;
    std::uint32_t realNumBlocks;
    std::uint32_t numSizes;  // size-table entries: the real blocks and the extra ones
    std::uint64_t numIndex;  // sparse-index entries
    // Code length of the largest code of each top byte, where the length search may start.
    std::uint8_t firstLen[256];
    std::uint64_t* base;  // h entries after the record, then the symLen bytes
};

// The record, its code bases and its symbol lengths live in one allocation.
constexpr std::size_t PairsHeadSize = (sizeof(PairsData) + 7) & ~std::size_t(7);

// Describes how squares become an index. pieces is the order in which piece codes are read,
// norm[k] the size of the group that starts at place k (0 inside a group), and factor[k] the
// multiplier for that group's number.
struct EncInfo {
    PairsData* precomp;
    std::uint32_t factor[TbPieces];
    std::uint8_t pieces[TbPieces];
    std::uint8_t norm[TbPieces];
};

// Common start of both entry kinds. It must stay the first member of TbPieceEntry and TbPawnEntry,
// because a head pointer is cast to one of them according to hasPawns. ready[type] is set with
// release order once that kind is complete, so a reader that sees 1 needs no mutex.
struct TbEntryHead {
    Key key;
    std::uint8_t* data[3];
    std::size_t mapping[3];
    std::atomic<std::uint8_t> ready[3];
    std::uint8_t num;
    bool symmetric, hasPawns, hasDtm, hasDtz;
    // hasPawns tells which member is valid. pawns[0] counts the leading pawns and is not zero;
    // pawns[1] counts those of the other colour and may be 0.
    union {
        bool kkEnc;
        std::uint8_t pawns[2];
    };
    bool dtmLossOnly;
};

struct TbPieceEntry {
    TbEntryHead be;
    // WDL uses places 0 and 1 for the two sides to move, DTM 2 and 3, and DTZ 4; first_ei returns
    // the start of a range.
    EncInfo ei[5];
    const std::uint8_t* dtmMap;
    std::uint16_t dtmMapIdx[2][2];
    const std::uint8_t* dtzMap;
    std::uint16_t dtzMapIdx[4];
    std::uint8_t dtzFlags;
};

struct TbPawnEntry {
    TbEntryHead be;
    // WDL has four files times two sides at 0 to 7, DTM six ranks times two sides at 8 to 19, and
    // DTZ four files at 20 to 23.
    EncInfo ei[24];
    const std::uint8_t* dtmMap;
    std::uint16_t dtmMapIdx[6][2][2];
    const std::uint8_t* dtzMap;
    std::uint16_t dtzMapIdx[4][4];
    std::uint8_t dtzFlags[4];
    bool dtmSwitched;
};

// A slot is occupied while key is not zero, even after a failed load has cleared ptr. Keeping the
// key lets probes walk past it to entries stored further on.
struct TbHashSlot {
    Key key;
    std::atomic<TbEntryHead*> ptr;
};

// Copy of the path with its separators overwritten by terminators. paths points into it, so the
// two are freed together, and a non-null value tells TB_init that an earlier registration must be
// undone.
char* pathString = nullptr;
char** paths = nullptr;
int numPaths = 0;
TbHashSlot tbHash[1 << TbHashBits];
TbPieceEntry* pieceEntry = nullptr;
TbPawnEntry* pawnEntry = nullptr;
int tbNumPiece = 0, tbNumPawn = 0;
int numWdl = 0, numDtm = 0, numDtz = 0;
// Held while a table file is loaded and while the text about damaged files is written or printed.
std::mutex tbMutex;
bool initialized = false;

// Index tables.
const std::int8_t OffDiag[64] = {
    0, -1, -1, -1, -1, -1, -1, -1, 1, 0, -1, -1, -1, -1, -1, -1,
    1, 1,  0,  -1, -1, -1, -1, -1, 1, 1, 1,  0,  -1, -1, -1, -1,
    1, 1,  1,  1,  0,  -1, -1, -1, 1, 1, 1,  1,  1,  0,  -1, -1,
    1, 1,  1,  1,  1,  1,  0,  -1, 1, 1, 1,  1,  1,  1,  1,  0};

const std::uint8_t Triangle[64] = {
    6, 0, 1, 2, 2, 1, 0, 6, 0, 7, 3, 4, 4, 3, 7, 0, 1, 3, 8, 5, 5, 8, 3, 1, 2, 4, 5, 9, 9, 5, 4, 2,
    2, 4, 5, 9, 9, 5, 4, 2, 1, 3, 8, 5, 5, 8, 3, 1, 0, 7, 3, 4, 4, 3, 7, 0, 6, 0, 1, 2, 2, 1, 0, 6};

const std::uint8_t FlipDiag[64] = {
    0, 8,  16, 24, 32, 40, 48, 56, 1, 9,  17, 25, 33, 41, 49, 57, 2, 10, 18, 26, 34, 42,
    50, 58, 3, 11, 19, 27, 35, 43, 51, 59, 4, 12, 20, 28, 36, 44, 52, 60, 5, 13, 21, 29,
    37, 45, 53, 61, 6, 14, 22, 30, 38, 46, 54, 62, 7, 15, 23, 31, 39, 47, 55, 63};

const std::uint8_t Lower[64] = {
    28, 0,  1,  2,  3,  4,  5,  6,  0,  29, 7,  8,  9,  10, 11, 12, 1,  7,  30, 13, 14, 15,
    16, 17, 2,  8,  13, 31, 18, 19, 20, 21, 3,  9,  14, 18, 32, 22, 23, 24, 4,  10, 15, 19,
    22, 33, 25, 26, 5,  11, 16, 20, 23, 25, 34, 27, 6,  12, 17, 21, 24, 26, 27, 35};

const std::uint8_t Diag[64] = {
    0, 0, 0, 0, 0, 0,  0, 8, 0, 1, 0, 0, 0,  0, 9, 0, 0, 0, 2, 0, 0,  10,
    0, 0, 0, 0, 0, 3,  11, 0, 0, 0, 0, 0, 0,  12, 4, 0, 0, 0, 0, 0, 13, 0,
    0, 5, 0, 0, 0, 14, 0, 0, 0, 0, 6, 0, 15, 0, 0, 0, 0, 0, 0, 7};

const std::uint8_t FileToFile[8] = {0, 1, 2, 3, 3, 2, 1, 0};

// Pawn twist values by rank 2..7 and file a..h.
const std::uint8_t TwistFile[6][8] = {
    {47, 35, 23, 11, 10, 22, 34, 46}, {45, 33, 21, 9, 8, 20, 32, 44},
    {43, 31, 19, 7, 6, 18, 30, 42},   {41, 29, 17, 5, 4, 16, 28, 40},
    {39, 27, 15, 3, 2, 14, 26, 38},   {37, 25, 13, 1, 0, 12, 24, 36}};
const std::uint8_t TwistRank[6][8] = {
    {47, 45, 43, 41, 40, 42, 44, 46}, {39, 37, 35, 33, 32, 34, 36, 38},
    {31, 29, 27, 25, 24, 26, 28, 30}, {23, 21, 19, 17, 16, 18, 20, 22},
    {15, 13, 11, 9, 8, 10, 12, 14},   {7, 5, 3, 1, 0, 2, 4, 6}};

// Number of the leading pawn's square with files e to h folded onto d to a, counted file by file
// in [0] and rank by rank in [1]. Square d2 gives 6 * 3 + 0 = 18 and 4 * 0 + 3 = 3.
std::uint8_t Flap[2][64];
std::uint8_t PawnTwist[2][64];
std::int16_t KKIdx[10][64];
std::uint32_t Binomial[7][64];
std::uint32_t PawnIdx[2][6][24];
std::uint32_t PawnFactorFile[6][4];
std::uint32_t PawnFactorRank[6][6];

void init_indices() {
    for (int s = 0; s < 64; ++s) {
        const int f = s & 7, r = s >> 3;
        const int m = std::min(f, 7 - f);
        if (r >= 1 && r <= 6) {
            Flap[0][s] = std::uint8_t(6 * m + (r - 1));
            Flap[1][s] = std::uint8_t(4 * (r - 1) + m);
        }
    }
    for (int r = 1; r <= 6; ++r)
        for (int f = 0; f < 8; ++f) {
            PawnTwist[0][8 * r + f] = TwistFile[r - 1][f];
            PawnTwist[1][8 * r + f] = TwistRank[r - 1][f];
        }

    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 64; ++j) {
            // Number of ways to choose i things from j. A zero factor makes the result 0 when j <
            // i, and the product needs 64 bits, since 63 * 62 * 61 * 60 * 59 * 58 does not fit in
            // 32.
            std::uint64_t f = 1, l = 1;
            for (int k = 0; k < i; ++k) {
                f *= std::uint64_t(j - k > 0 ? j - k : 0);
                l *= std::uint64_t(k + 1);
            }
            Binomial[i][j] = std::uint32_t(f / l);
        }

    // For i + 1 leading pawns, PawnIdx holds the first index of each leading square inside its
    // file's sub-table, and PawnFactorFile the number of placements in that sub-table. One pawn
    // gives 6 per file; two pawns led from the a-file give 47 + 45 + 43 + 41 + 39 + 37 = 252.
    for (int i = 0; i < 6; ++i) {
        std::uint32_t s = 0;
        for (int j = 0; j < 24; ++j) {
            PawnIdx[0][i][j] = s;
            s += Binomial[i][PawnTwist[0][(1 + (j % 6)) * 8 + (j / 6)]];
            if ((j + 1) % 6 == 0) {
                PawnFactorFile[i][j / 6] = s;
                s = 0;
            }
        }
    }
    // The same sums by rank, four folded squares to a rank: two pawns led from rank 2 give 47 + 45
    // + 43 + 41 = 176.
    for (int i = 0; i < 6; ++i) {
        std::uint32_t s = 0;
        for (int j = 0; j < 24; ++j) {
            PawnIdx[1][i][j] = s;
            s += Binomial[i][PawnTwist[1][(1 + (j / 4)) * 8 + (j % 4)]];
            if ((j + 1) % 4 == 0) {
                PawnFactorRank[i][j / 4] = s;
                s = 0;
            }
        }
    }

    // King pairs: first king on triangle square i, second anywhere not adjacent.
    static const int TriSquare[10] = {1, 2, 3, 10, 11, 19, 0, 9, 18, 27};
    for (auto& row : KKIdx)
        for (auto& v : row)
            v = -1;
    // The numbering order is part of the file format. First kings off the diagonal give 339 pairs,
    // first kings on it with the second king below give 102, and both on the diagonal give 21,
    // together the 462 that init_enc_info multiplies by.
    int idx = 0;
    for (int i = 0; i < 10; ++i) {
        const int k = TriSquare[i];
        for (int s = 0; s < 64; ++s) {
            if (s == k || (PseudoAttacks[KING][k] & SquareBB[s]))
                continue;
            // With the first king on the diagonal, a second king above it is a mirror image of one
            // below. Pairs with both on the diagonal are numbered in the next loop.
            if (i >= 6 && (s >> 3) >= (s & 7))
                continue;
            KKIdx[i][s] = std::int16_t(idx++);
        }
    }
    for (int i = 6; i < 10; ++i) {
        const int k = TriSquare[i];
        for (int s = 0; s < 64; ++s) {
            if ((s >> 3) != (s & 7) || s == k || (PseudoAttacks[KING][k] & SquareBB[s]))
                continue;
            KKIdx[i][s] = std::int16_t(idx++);
        }
    }
}

// ---- Registry ------------------------------------------------------------------------------

bool build_name(char* buf, const char* dir, const char* name, const char* suffix) {
    // snprintf returns the length it would have needed, so a result of NameBufferSize or more
    // means a cut-off name.
    const int n = std::snprintf(buf, NameBufferSize, "%s/%s%s", dir, name, suffix);
    return n > 0 && n < NameBufferSize;
}

int open_tb(const char* name, const char* suffix) {
    char file[NameBufferSize];
    for (int i = 0; i < numPaths; ++i) {
        if (!build_name(file, paths[i], name, suffix))
            continue;
        const int fd = open_file(file);
        if (fd >= 0)
            return fd;
    }
    return -1;
}

// 1: valid, 0: absent, -1: present but of an invalid size.
int test_tb(const char* name, const char* suffix) {
    const int fd = open_tb(name, suffix);
    if (fd < 0)
        return 0;
    const std::size_t size = file_size(fd);
    close_file(fd);
    // The size must be 16 more than a multiple of 64: 80 passes, 64 and 96 do not.
    if ((size & 63) != 16) {
        std::fprintf(stderr, "Incomplete tablebase file %s%s\n", name, suffix);
        std::printf("info string Incomplete tablebase file %s%s\n", name, suffix);
        std::fflush(stdout);
        return -1;
    }
    return 1;
}

const char PieceChar[] = " PNBRQK";

// Gives 1 for P up to 6 for K, and 0 for other characters. The test of c is needed because strchr
// also finds the terminator.
int char_to_type(char c) {
    const char* p = std::strchr("PNBRQK", c);
    return c && p ? int(p - "PNBRQK") + 1 : 0;
}

// Probes linearly from the top 12 bits of the key and wraps at the end. probe_table walks the same
// way, so the two must change together.
void hash_insert(Key key, TbEntryHead* be) {
    int idx = int(key >> (64 - TbHashBits));
    while (tbHash[idx].ptr.load(std::memory_order_relaxed))
        idx = (idx + 1) & ((1 << TbHashBits) - 1);
    tbHash[idx].key = key;
    tbHash[idx].ptr.store(be, std::memory_order_relaxed);
}

// Registers one table whose WDL file passed test_tb. The name becomes piece counts and these a
// material key; the entry is stored under that key and under the key with colours exchanged, so
// KQvK also answers when Black has the queen. No file is mapped here.
void init_tb(const char* name) {
    int pcs[16] = {};
    int color = 0;
    for (const char* s = name; *s; ++s) {
        if (*s == 'v')
            color = 8;
        else if (int t = char_to_type(*s))
            ++pcs[t | color];
    }
    Key key = 0, key2 = 0;
    for (int pc = 0; pc < 16; ++pc) {
        key += Key(pcs[pc]) * matKey[pc];
        key2 += Key(pcs[pc]) * matKey[pc ^ 8];
    }
    const bool hasPawns = pcs[W_PAWN] || pcs[B_PAWN];
    TbEntryHead* be = hasPawns ? &pawnEntry[tbNumPawn++].be : &pieceEntry[tbNumPiece++].be;
    be->hasPawns = hasPawns;
    be->key = key;
    // Equal keys mean both sides have the same material, as in KRvKR, and one hash slot is then
    // enough.
    be->symmetric = key == key2;
    int num = 0;
    for (int pc = 0; pc < 16; ++pc)
        num += pcs[pc];
    be->num = std::uint8_t(num);
    for (int k = 0; k < 3; ++k) {
        be->ready[k].store(0, std::memory_order_relaxed);
        be->data[k] = nullptr;
        be->mapping[k] = 0;
    }
    be->dtmLossOnly = false;
    be->hasDtm = test_tb(name, tbSuffix[DTM]) > 0;
    be->hasDtz = test_tb(name, tbSuffix[DTZ]) > 0;
    ++numWdl;
    numDtm += be->hasDtm;
    numDtz += be->hasDtz;
    TB_MaxCardinality = std::max(TB_MaxCardinality, num);
    if (be->hasDtm)
        TB_MaxCardinalityDTM = std::max(TB_MaxCardinalityDTM, num);
    if (hasPawns) {
        // The colour with fewer pawns leads, unless it has none: counts 2 and 1 become 1 and 2,
        // while 0 and 3 become 3 and 0.
        int p0 = pcs[W_PAWN], p1 = pcs[B_PAWN];
        if (p1 > 0 && (p0 == 0 || p1 < p0))
            std::swap(p0, p1);
        be->pawns[0] = std::uint8_t(p0);
        be->pawns[1] = std::uint8_t(p1);
    } else {
        // The kings occur once each, so a count of two means that no other piece is single and the
        // king pair leads. In KQvK three codes occur once, and three pieces form the leading
        // group.
        int unique = 0;
        for (int pc = 0; pc < 16; ++pc)
            unique += pcs[pc] == 1;
        be->kkEnc = unique == 2;
    }
    hash_insert(key, be);
    if (key2 != key)
        hash_insert(key2, be);
}

int num_tables(const TbEntryHead* be, int type) {
    return be->hasPawns ? (type == DTM ? 6 : 4) : 1;
}

EncInfo* first_ei(TbEntryHead* be, int type) {
    if (be->hasPawns)
        return &reinterpret_cast<TbPawnEntry*>(be)->ei[type == WDL ? 0 : type == DTM ? 8 : 20];
    return &reinterpret_cast<TbPieceEntry*>(be)->ei[type == WDL ? 0 : type == DTM ? 2 : 4];
}

void free_pairs(TbEntryHead* be, int type);

// Releases the loaded kinds but leaves the entry registered, so a later probe can load it again.
// It takes no lock: no probe may run meanwhile.
void free_tb_entry(TbEntryHead* be) {
    for (int type = 0; type < 3; ++type) {
        if (!be->ready[type].load(std::memory_order_relaxed))
            continue;
        unmap_file(be->data[type], be->mapping[type]);
        be->data[type] = nullptr;
        free_pairs(be, type);
        be->ready[type].store(0, std::memory_order_relaxed);
    }
}

// Damaged files found by loads, kept for the next point where output may be written: a load
// runs inside a probe, and some probes run while a block of output is being printed.
char damagedText[512];
std::size_t damagedLen = 0;
std::atomic<bool> damagedPending{false};

// Under tbMutex.
void report_damaged(const char* name, const char* suffix) {
    const std::size_t room = sizeof damagedText - damagedLen;
    const int n = std::snprintf(damagedText + damagedLen, room,
                                "info string Corrupted table file %s%s\n", name, suffix);
    // A line that does not fit is dropped whole by putting the terminator back where the text
    // ended.
    if (n > 0 && std::size_t(n) < room)
        damagedLen += std::size_t(n);
    else
        damagedText[damagedLen] = '\0';
    damagedPending.store(true, std::memory_order_release);
}

// ---- Decompression -------------------------------------------------------------------------

std::uint32_t subfactor(std::uint32_t k, std::uint32_t n) {
    // Number of ways to place k equal pieces on n squares, for k of at least 1: subfactor(2, 48) =
    // 48 * 47 / 2 = 1128.
    std::uint64_t f = n, l = 1;
    for (std::uint32_t i = 1; i < k; ++i) {
        f *= n - i;
        l *= i + 1;
    }
    return std::uint32_t(f / l);
}

// n bytes from file offset pos lie inside an image of size bytes.
inline bool fits(std::size_t pos, std::uint64_t n, std::size_t size) {
    // Comparing n with size - pos avoids the overflow that pos + n could have with a large n read
    // from a file.
    return pos <= size && n <= size - pos;
}

[[noreturn]] void out_of_memory() {
    std::fprintf(stderr, "Out of memory.\n");
    std::exit(1);
}

// Fills the encoding record of one side from its piece-order block and returns the side's
// position count, or 0 when the block does not hold exactly the pieces counted in want (per
// piece code) in an order the encodings can index.
std::uint64_t init_enc_info(EncInfo* ei, const TbEntryHead* be, const std::uint8_t* tb, int shift,
                            int t, int enc, const int* want) {
    const bool morePawns = enc != PIECE_ENC && be->pawns[1] > 0;
    const int num = be->num;
    int have[16] = {};
    for (int i = 0; i < num; ++i) {
        // A byte carries the piece code of one side to move in its low half and that of the other
        // in its high half; shift, 0 or 4, picks one. A second order byte, present when both
        // colours have pawns, moves the list on by one.
        const int pc = (tb[i + 1 + morePawns] >> shift) & 0x0F;
        ei->pieces[i] = std::uint8_t(pc);
        ei->norm[i] = 0;
        // The square list takes all pieces of a code at once, so each code is one run.
        if (have[pc]++ && ei->pieces[i - 1] != pc)
            return 0;
    }
    for (int pc = 0; pc < 16; ++pc)
        if (have[pc] != want[pc])
            return 0;
    // The encodings index the leading pawns (then the other colour's pawns), or the two kings
    // through the king-pair table, at fixed positions.
    if (enc != PIECE_ENC) {
        const int lead = ei->pieces[0];
        if (type_of(Piece(lead)) != PAWN || have[lead] != be->pawns[0]
            || (morePawns && ei->pieces[be->pawns[0]] != (lead ^ 8)))
            return 0;
    } else if (be->kkEnc
               && (type_of(Piece(ei->pieces[0])) != KING || type_of(Piece(ei->pieces[1])) != KING))
        return 0;

    // Place of the leading group in the sequence of multipliers. order2 is the same for the other
    // colour's pawns.
    const int order = (tb[0] >> shift) & 0x0F;
    const int order2 = morePawns ? (tb[1] >> shift) & 0x0F : 0x0F;
    int k = ei->norm[0] = std::uint8_t(enc != PIECE_ENC ? be->pawns[0] : be->kkEnc ? 2 : 3);
    if (morePawns) {
        ei->norm[k] = be->pawns[1];
        k += ei->norm[k];
    }
    for (int i = k; i < num; i += ei->norm[i])
        for (int j = i; j < num && ei->pieces[j] == ei->pieces[i]; ++j)
            ++ei->norm[i];
    std::uint32_t n = std::uint32_t(64 - k);
    std::uint64_t f = 1;
    bool orderSeen = false, order2Seen = !morePawns;
    // Multiplies the group sizes in the order given by the file, noting for each group the product
    // reached before it. For KQQvK with order 0, the kings get factor 1 and 462 numbers; the
    // queens choose from 62 squares, 62 * 61 / 2 = 1891, and get factor 462. The total is 873642
    // positions.
    for (int i = 0; k < num || !orderSeen || !order2Seen; ++i) {
        if (i == order) {
            orderSeen = true;
            ei->factor[0] = std::uint32_t(f);
            f *= enc == FILE_ENC   ? PawnFactorFile[ei->norm[0] - 1][t]
                 : enc == RANK_ENC ? PawnFactorRank[ei->norm[0] - 1][t]
                 : be->kkEnc       ? 462
                                   : 31332;
        } else if (i == order2) {
            order2Seen = true;
            ei->factor[ei->norm[0]] = std::uint32_t(f);
            // These pawns have the 48 pawn squares less those taken by the leading pawns.
            f *= subfactor(ei->norm[ei->norm[0]], 48 - ei->norm[0]);
        } else {
            // An order beyond the groups would index past the pieces.
            if (k >= num)
                return 0;
            ei->factor[k] = std::uint32_t(f);
            f *= subfactor(ei->norm[k], n);
            n -= ei->norm[k];
            k += ei->norm[k];
        }
        // Factors are kept in 32 bits, so a larger product is refused.
        if (f > UINT32_MAX)
            return 0;
    }
    return f;
}

// Expanded lengths of all symbols, walked with an explicit stack (at most one entry per
// symbol). False when a pair names a missing symbol, contains itself, or expands to more
// values than the byte-sized lengths hold.
bool calc_symLen(PairsData* d, int type) {
    const std::uint32_t n = d->numSyms;
    auto* state = static_cast<std::uint8_t*>(std::calloc(n, 1));  // 0 new, 1 open, 2 done
    auto* stack = static_cast<std::uint16_t*>(std::malloc(n * sizeof(std::uint16_t)));
    if (!state || !stack)
        out_of_memory();
    bool ok = true;
    for (std::uint32_t s0 = 0; s0 < n && ok; ++s0) {
        if (state[s0])
            continue;
        std::uint32_t top = 0;
        stack[top++] = std::uint16_t(s0);
        state[s0] = 1;
        while (top && ok) {
            const std::uint32_t s = stack[top - 1];
            const std::uint8_t* w = d->symPat + 3 * s;
            // A symbol is three bytes with two 12-bit halves: 0x34 0x12 0x05 gives left 0x234 and
            // right 0x051. A right half of 0xFFF marks a literal, whose value is in the left half.
            const std::uint32_t right = (std::uint32_t(w[2]) << 4) | (w[1] >> 4);
            if (right == 0x0FFF) {
                // A WDL literal is a value + 2 in 0..4.
                ok = type != WDL || w[0] <= 4;
                d->symLen[s] = 0;
                state[s] = 2;
                --top;
                continue;
            }
            const std::uint32_t left = (std::uint32_t(w[1] & 0x0F) << 8) | w[0];
            // A child in state 1 is still on the stack, so it is an ancestor and the symbol would
            // contain itself.
            if (left >= n || right >= n || state[left] == 1 || state[right] == 1) {
                ok = false;
                break;
            }
            // One unfinished child is pushed at a time, and the symbol stays on the stack to be
            // looked at again until both children are done.
            if (!state[left] || !state[right]) {
                const std::uint32_t c = state[left] ? right : left;
                state[c] = 1;
                stack[top++] = std::uint16_t(c);
                continue;
            }
            // Lengths are stored minus one, so the sum is (left + 1) + (right + 1) - 1. The limit
            // 255 stands for 256 values.
            const int len = d->symLen[left] + d->symLen[right] + 1;
            ok = len <= 0xFF;
            d->symLen[s] = std::uint8_t(len);
            state[s] = 2;
            --top;
        }
    }
    std::free(state);
    std::free(stack);
    return ok;
}

// Builds the decoder of one side from the header at file offset *pos; sizes receive the index,
// size-table and data byte counts. Null when the header is damaged.
PairsData* setup_pairs(const std::uint8_t* image, std::size_t size, std::size_t* pos,
                       std::uint64_t positions, std::uint64_t sizes[3], std::uint8_t* flags,
                       int type) {
    if (!fits(*pos, 2, size))
        return nullptr;
    const std::uint8_t* data = image + *pos;
    *flags = data[0];
    // Bit 7 marks a side where one value serves all positions. Its header is two bytes long, it
    // has no index, size table or blocks, and idxBits stays 0 as the sign for the decoder.
    if (data[0] & 0x80) {
        if (type == WDL && data[1] > 4)
            return nullptr;
        auto* d = static_cast<PairsData*>(std::calloc(1, sizeof(PairsData)));
        if (!d)
            out_of_memory();
        d->idxBits = 0;
        d->constValue[0] = type == WDL ? data[1] : 0;
        d->constValue[1] = 0;
        *pos += 2;
        sizes[0] = sizes[1] = sizes[2] = 0;
        return d;
    }
    if (!fits(*pos, 12, size))
        return nullptr;
    const std::uint8_t blockSize = data[1];
    const std::uint8_t idxBits = data[2];
    const std::uint32_t realNumBlocks = read_le32(data + 4);
    const std::uint64_t numBlocks = std::uint64_t(realNumBlocks) + data[3];
    const int maxLen = data[8];
    const int minLen = data[9];
    // Codes are taken from a 64-bit window refilled 32 bits at a time.
    if (minLen < 1 || maxLen < minLen || maxLen > 32 || idxBits < 1 || idxBits > 32
        || blockSize < 3 || blockSize > 30 || realNumBlocks == 0)
        return nullptr;
    const int h = maxLen - minLen + 1;
    if (!fits(*pos, 12 + 2 * std::uint64_t(h), size))
        return nullptr;
    const std::uint32_t numSyms = read_le16(data + 10 + 2 * h);
    // One pad byte keeps the size even when numSyms is odd: h = 3 and 5 symbols give 12 + 6 + 15 +
    // 1 = 34 bytes.
    const std::uint64_t headerSize = 12 + 2 * std::uint64_t(h) + 3 * std::uint64_t(numSyms)
                                     + (numSyms & 1);
    if (numSyms == 0 || !fits(*pos, headerSize, size))
        return nullptr;
    auto* d = static_cast<PairsData*>(
        std::calloc(1, PairsHeadSize + std::size_t(h) * sizeof(std::uint64_t) + numSyms));
    if (!d)
        out_of_memory();
    d->blockSize = blockSize;
    d->idxBits = idxBits;
    d->offset = data + 10;
    // PairsHeadSize is rounded up to a multiple of 8, which keeps these 64-bit values aligned.
    d->base = reinterpret_cast<std::uint64_t*>(reinterpret_cast<std::uint8_t*>(d) + PairsHeadSize);
    d->symLen = reinterpret_cast<std::uint8_t*>(d->base) + std::size_t(h) * sizeof(std::uint64_t);
    d->symPat = data + 12 + 2 * h;
    d->minLen = std::uint8_t(minLen);
    d->numSyms = numSyms;
    d->realNumBlocks = realNumBlocks;
    d->numSizes = std::uint32_t(std::min<std::uint64_t>(numBlocks, UINT32_MAX));
    // Rounded up: 1500 positions with idxBits 10 need two entries, each covering 1024.
    d->numIndex = (positions + (std::uint64_t(1) << idxBits) - 1) >> idxBits;
    *pos += std::size_t(headerSize);

    // An index entry is a 4-byte block number and a 2-byte offset, a size entry 2 bytes, and a
    // block 1 << blockSize bytes.
    sizes[0] = 6 * d->numIndex;
    sizes[1] = 2 * numBlocks;
    sizes[2] = std::uint64_t(realNumBlocks) << blockSize;

    if (!calc_symLen(d, type)) {
        std::free(d);
        return nullptr;
    }
    // Computes the smallest code of each length, starting from the longest, since longer codes
    // have the smaller values. Let symbols 0 and 1 have two bits and symbol 2 one bit: the offsets
    // are 2 and 0, base[1] is 0 and base[0] = (0 + 2 - 0) / 2 = 1. So 00 and 01 are the two-bit
    // codes and 1 is the one-bit code.
    d->base[h - 1] = 0;
    for (int i = h - 2; i >= 0; --i)
        d->base[i] = (d->base[i + 1] + read_le16(d->offset + 2 * i)
                      - read_le16(d->offset + 2 * (i + 1)))
                     / 2;
    // Moves the bases to the top of 64 bits, so they can be compared with a code window whose code
    // length is not known yet. The one-bit base 1 becomes 1 << 63.
    for (int i = 0; i < h; ++i) {
        const int sh = 64 - (minLen + i);
        d->base[i] = sh >= 64 ? 0 : d->base[i] << sh;
    }
    // A code's length is the first l with code >= base[l - minLen], and the bases fall with l,
    // so the length of the largest code with a given top byte bounds those of all the others.
    for (int top = 0; top < 256; ++top) {
        const std::uint64_t largest = std::uint64_t(top) << 56 | (~std::uint64_t(0) >> 8);
        int l = minLen;
        // The loop ends at the latest at the longest length, whose base is 0.
        while (largest < d->base[l - minLen])
            ++l;
        d->firstLen[top] = std::uint8_t(l);
    }
    return d;
}

// Decodes every block of a side once, as a probe would: each must hold exactly its
// size-table count of values in known symbols and inside the block, and every sparse-index
// entry must name the block and offset of its value. A probe of any index below the position
// count then follows checked paths only. end: the end of the image.
bool check_pairs(const PairsData* d, std::uint64_t positions, const std::uint8_t* end) {
    if (!d->idxBits)
        return true;
    const std::uint32_t blocks = d->realNumBlocks;
    const std::uint32_t entries = std::max(d->numSizes, blocks);
    if (std::uint64_t(entries) + 1 > SIZE_MAX / sizeof(std::uint64_t))
        return false;
    // start[b]: number of values before block b, counted over the extra size entries too,
    // which the sparse index may name past the last real block.
    auto* start = static_cast<std::uint64_t*>(
        std::malloc((std::size_t(entries) + 1) * sizeof(std::uint64_t)));
    if (!start)
        out_of_memory();
    const int m = d->minLen;
    const std::uint64_t* base = d->base;
    const std::uint8_t* symLen = d->symLen;
    const std::uint32_t numSyms = d->numSyms;
    const std::uint64_t blockBits = std::uint64_t(8) << d->blockSize;
    bool ok = true;
    start[0] = 0;
    for (std::uint32_t b = 0; b < blocks && ok; ++b) {
        // The size table stores the number of values in a block minus one.
        const std::int64_t count = std::int64_t(read_le16(d->sizeTable + 2 * std::size_t(b))) + 1;
        start[b + 1] = start[b] + std::uint64_t(count);
        const std::uint8_t* ptr = d->data + (std::size_t(b) << d->blockSize);
        // The decoder loads 8 bytes at the start of a block without a test of its own, so they
        // must lie inside the image even if the block's codes are shorter. The same holds for the
        // 4-byte refills below.
        if (end - ptr < 8) {
            ok = false;
            break;
        }
        std::uint64_t code = read_be64(ptr);
        ptr += 8;
        int bitCnt = 0;
        std::uint64_t used = 0;
        std::int64_t left = count;
        for (;;) {
            int l = d->firstLen[code >> 56];
            while (code < base[l - m])
                ++l;
            const std::uint32_t sym = read_le16(d->offset + 2 * (l - m))
                                      + std::uint32_t((code - base[l - m]) >> (64 - l));
            used += std::uint64_t(l);
            if (sym >= numSyms || used > blockBits) {
                ok = false;
                break;
            }
            left -= std::int64_t(symLen[sym]) + 1;
            // The last symbol may run past the block's values: those are never asked for.
            if (left <= 0)
                break;
            code <<= l;
            bitCnt += l;
            if (bitCnt >= 32) {
                bitCnt -= 32;
                if (end - ptr < 4) {
                    ok = false;
                    break;
                }
                code |= std::uint64_t(read_be32(ptr)) << bitCnt;
                ptr += 4;
            }
        }
    }
    for (std::uint32_t b = blocks; b < entries && ok; ++b)
        start[b + 1] = start[b] + read_le16(d->sizeTable + 2 * std::size_t(b)) + 1;
    // The real blocks must cover the position count by themselves, as the extra size entries have
    // no data behind them.
    if (ok && start[blocks] < positions)
        ok = false;
    // Entry i must name the value in the middle of its stretch, from which decompress_pairs
    // measures: with idxBits 10, entry 1 has to point at value 1024 + 512 = 1536.
    const std::uint64_t half = std::uint64_t(1) << (d->idxBits - 1);
    for (std::uint64_t i = 0; i < d->numIndex && ok; ++i) {
        const std::uint8_t* entry = d->indexTable + 6 * i;
        const std::uint32_t block = read_le32(entry);
        ok = block < entries
             && start[block] + read_le16(entry + 4) == (i << d->idxBits) + half;
    }
    std::free(start);
    return ok;
}

// Value record of index idx, or null for an index beyond the sparse index.
const std::uint8_t* decompress_pairs(const PairsData* d, std::uint64_t idx) {
    if (!d->idxBits)
        return d->constValue;
    const std::uint64_t mainIdx = idx >> d->idxBits;
    if (mainIdx >= d->numIndex)
        return nullptr;
    // Distance from the middle of the stretch, which may be negative. For idx 1500 and idxBits 10
    // the entry is 1 and the distance (1500 & 1023) - 512 = 476 - 512 = -36; the entry's own
    // offset in its block is added next.
    std::int64_t litIdx = std::int64_t(idx & ((std::uint64_t(1) << d->idxBits) - 1))
                          - (std::int64_t(1) << (d->idxBits - 1));
    const std::uint8_t* entry = d->indexTable + 6 * mainIdx;
    std::uint32_t block = read_le32(entry);
    litIdx += read_le16(entry + 4);
    // Walks to the block that holds the value, adding the counts of earlier blocks or subtracting
    // those of passed ones. Afterwards litIdx counts from the start of that block.
    if (litIdx < 0) {
        while (litIdx < 0)
            litIdx += std::int64_t(read_le16(d->sizeTable + 2 * std::size_t(--block))) + 1;
    } else {
        while (litIdx > std::int64_t(read_le16(d->sizeTable + 2 * std::size_t(block))))
            litIdx -= std::int64_t(read_le16(d->sizeTable + 2 * std::size_t(block++))) + 1;
    }
    const std::uint8_t* ptr = d->data + (std::size_t(block) << d->blockSize);
    const int m = d->minLen;
    const std::uint64_t* base = d->base;
    const std::uint8_t* symLen = d->symLen;
    // code holds the next bits at its top and bitCnt the bits used since the last refill. At 32 or
    // more, 32 new bits are placed right below the unused ones: after 35 used bits, bitCnt drops
    // to 3 and the new bits are shifted left by 3.
    std::uint64_t code = read_be64(ptr);
    ptr += 8;
    int bitCnt = 0;
    std::uint32_t sym;
    for (;;) {
        // The code length is the first one whose base is not above the window. In the three-symbol
        // example of setup_pairs, a window starting with 01 is below 1 << 63, so the length is 2
        // and the symbol 0 + 1 = 1.
        int l = d->firstLen[code >> 56];
        while (code < base[l - m])
            ++l;
        sym = read_le16(d->offset + 2 * (l - m));
        sym += std::uint32_t((code - base[l - m]) >> (64 - l));
        if (litIdx < std::int64_t(symLen[sym]) + 1)
            break;
        litIdx -= std::int64_t(symLen[sym]) + 1;
        code <<= l;
        bitCnt += l;
        if (bitCnt >= 32) {
            bitCnt -= 32;
            code |= std::uint64_t(read_be32(ptr)) << bitCnt;
            ptr += 4;
        }
    }
    const std::uint8_t* symPat = d->symPat;
    // Goes down the pair tree: the left child covers the first symLen + 1 values and the right
    // child the rest, until a literal is reached. The caller gets a pointer to its bytes in the
    // mapped file.
    while (symLen[sym] != 0) {
        const std::uint8_t* w = symPat + 3 * sym;
        const std::uint32_t s1 = (std::uint32_t(w[1] & 0x0F) << 8) | w[0];
        if (litIdx < std::int64_t(symLen[s1]) + 1) {
            sym = s1;
        } else {
            litIdx -= std::int64_t(symLen[s1]) + 1;
            sym = (std::uint32_t(w[2]) << 4) | (w[1] >> 4);
        }
    }
    return symPat + 3 * sym;
}

Key key_from_pieces(const std::uint8_t* pcs, int num) {
    Key k = 0;
    for (int i = 0; i < num; ++i)
        k += matKey[pcs[i]];
    return k;
}

// Piece counts per piece code of a table name (letters before "v" White).
void name_counts(const char* name, int* counts) {
    int color = 0;
    for (int pc = 0; pc < 16; ++pc)
        counts[pc] = 0;
    for (const char* s = name; *s; ++s) {
        if (*s == 'v')
            color = 8;
        else if (int t = char_to_type(*s))
            ++counts[t | color];
    }
}

// Frees the decoders of one kind.
void free_pairs(TbEntryHead* be, int type) {
    // free does nothing on null, so this also serves a load that stopped half-way. Clearing the
    // pointers tells probe_table that no decoder exists.
    const int num = num_tables(be, type);
    EncInfo* ei = first_ei(be, type);
    for (int t = 0; t < num; ++t) {
        std::free(ei[t].precomp);
        ei[t].precomp = nullptr;
        if (type != DTZ) {
            std::free(ei[num + t].precomp);
            ei[num + t].precomp = nullptr;
        }
    }
}

// Sets up the decoding records of one kind from an image whose magic number is right; false
// when any structure lies outside the image or contradicts the table's name.
bool setup_table(TbEntryHead* be, const char* name, int type, const std::uint8_t* image,
                 std::size_t size) {
    // Byte 4, after the magic number, holds flags: bit 0 says that both sides to move are stored,
    // and bit 2 of a DTM file sets dtmLossOnly, with which no value maps are read.
    const bool split = type != DTZ && (image[4] & 0x01);
    if (type == DTM)
        be->dtmLossOnly = image[4] & 0x04;
    std::size_t pos = 5;
    std::uint64_t tbSize[6][2] = {};
    std::uint64_t sizes[6 * 2][3] = {};
    const int num = num_tables(be, type);
    EncInfo* ei = first_ei(be, type);
    const int enc = !be->hasPawns ? PIECE_ENC : type != DTM ? FILE_ENC : RANK_ENC;
    int want[16], swapped[16];
    name_counts(name, want);
    for (int pc = 0; pc < 16; ++pc)
        swapped[pc] = want[pc ^ 8];
    // One order byte, a second one if both colours have pawns, then a byte per piece: 4 bytes for
    // KQvK.
    const int blockLen = be->num + 1 + (be->hasPawns && be->pawns[1]);
    for (int t = 0; t < num; ++t) {
        if (!fits(pos, std::uint64_t(blockLen), size))
            return false;
        // A DTM file with pawns may hold the material with the colours exchanged
        // (dtmSwitched), decided by its first record; every record must then agree.
        const int* counts = want;
        if (type == DTM && be->hasPawns && t == 0
            && !init_enc_info(&ei[0], be, image + pos, 0, 0, enc, want))
            counts = swapped;
        else if (type == DTM && be->hasPawns && t > 0
                 && key_from_pieces(ei[0].pieces, be->num) != be->key)
            counts = swapped;
        tbSize[t][0] = init_enc_info(&ei[t], be, image + pos, 0, t, enc, counts);
        if (split)
            tbSize[t][1] = init_enc_info(&ei[num + t], be, image + pos, 4, t, enc, counts);
        if (!tbSize[t][0] || (split && !tbSize[t][1]))
            return false;
        // The probes take the leading pawns from the first record for every sub-table.
        if (be->hasPawns
            && (ei[t].pieces[0] != ei[0].pieces[0]
                || (split && ei[num + t].pieces[0] != ei[0].pieces[0])))
            return false;
        pos += std::size_t(blockLen);
    }
    pos += pos & 1;

    auto* pe = reinterpret_cast<TbPieceEntry*>(be);
    auto* pw = reinterpret_cast<TbPawnEntry*>(be);
    // The decoder headers need the position counts from the loop above. When the file is split,
    // the second side's header directly follows the first side's of the same sub-table.
    for (int t = 0; t < num; ++t) {
        std::uint8_t flags;
        ei[t].precomp = setup_pairs(image, size, &pos, tbSize[t][0], sizes[2 * t], &flags, type);
        if (!ei[t].precomp)
            return false;
        // DTZ files have at most four sub-tables.
        if (type == DTZ) {
            if (be->hasPawns && t < 4)
                pw->dtzFlags[t] = flags;
            else
                pe->dtzFlags = flags;
        }
        if (split) {
            ei[num + t].precomp =
                setup_pairs(image, size, &pos, tbSize[t][1], sizes[2 * t + 1], &flags, type);
            if (!ei[num + t].precomp)
                return false;
        }
    }

    // Value maps: each list is a count and that many values; the probes find a list's count
    // just before its first value.
    if (type == DTM && !be->dtmLossOnly) {
        const std::size_t mapStart = pos;
        if (be->hasPawns)
            pw->dtmMap = image + mapStart;
        else
            pe->dtmMap = image + mapStart;
        for (int t = 0; t < num; ++t)
            for (int side = 0; side < 1 + split; ++side)
                for (int i = 0; i < 2; ++i) {
                    // Place of the list's first value in 16-bit units from the start of the maps.
                    // The first list gets (0 + 2) / 2 = 1, with its count in unit 0.
                    const std::size_t idx = (pos + 2 - mapStart) / 2;
                    if (!fits(pos, 2, size) || idx > 0xFFFF)
                        return false;
                    if (be->hasPawns)
                        pw->dtmMapIdx[t][side][i] = std::uint16_t(idx);
                    else
                        pe->dtmMapIdx[side][i] = std::uint16_t(idx);
                    const std::uint64_t len = 2 + 2 * std::uint64_t(read_le16(image + pos));
                    if (!fits(pos, len, size))
                        return false;
                    pos += std::size_t(len);
                }
    }

    if (type == DTZ) {
        const std::size_t mapStart = pos;
        if (be->hasPawns)
            pw->dtzMap = image + mapStart;
        else
            pe->dtzMap = image + mapStart;
        for (int t = 0; t < num; ++t) {
            const std::uint8_t flags = be->hasPawns ? pw->dtzFlags[t] : pe->dtzFlags;
            std::uint16_t* mapIdx = be->hasPawns ? pw->dtzMapIdx[t] : pe->dtzMapIdx;
            // Flag 2 says that the values of this sub-table go through maps, and flag 16 that the
            // map entries have 16 bits. Wide lists start at an even distance from mapStart, so
            // that their index counts whole units.
            if (!(flags & 2))
                continue;
            const bool wide = flags & 16;
            if (wide)
                pos += (pos - mapStart) & 1;
            for (int i = 0; i < 4; ++i) {
                const std::size_t idx = wide ? (pos + 2 - mapStart) / 2 : pos + 1 - mapStart;
                if (!fits(pos, 1 + wide, size) || idx > 0xFFFF)
                    return false;
                mapIdx[i] = std::uint16_t(idx);
                const std::uint64_t len = wide ? 2 + 2 * std::uint64_t(read_le16(image + pos))
                                               : 1 + std::uint64_t(image[pos]);
                if (!fits(pos, len, size))
                    return false;
                pos += std::size_t(len);
            }
        }
        pos += pos & 1;
    }

    // Sparse indices, size tables and block areas of every side, in file order.
    const int sides = 1 + split;
    for (int part = 0; part < 3; ++part)
        for (int t = 0; t < num; ++t)
            for (int side = 0; side < sides; ++side) {
                PairsData* d = ei[side * num + t].precomp;
                const std::uint64_t len = sizes[2 * t + side][part];
                // Block areas start at multiples of 64: offset 130 moves on to 192. This happens
                // for a side with no blocks too.
                if (part == 2)
                    pos = (pos + 63) & ~std::size_t(63);
                if (!fits(pos, len, size))
                    return false;
                (part == 0 ? d->indexTable : part == 1 ? d->sizeTable : d->data) = image + pos;
                pos += std::size_t(len);
            }
    for (int t = 0; t < num; ++t)
        for (int side = 0; side < sides; ++side)
            if (!check_pairs(ei[side * num + t].precomp, tbSize[t][side], image + size))
                return false;

    // Set when the file's piece list has the colours the other way round from its name;
    // probe_table then exchanges colours and side once more.
    if (type == DTM && be->hasPawns)
        pw->dtmSwitched = key_from_pieces(ei[0].pieces, be->num) != be->key;
    return true;
}

// Loads one file while the caller holds tbMutex. The entry receives the image after the checks
// have passed; on failure the decoders are freed, the image is unmapped and the file is noted for
// TB_print_reports. A file that cannot be mapped ends the program.
bool init_table(TbEntryHead* be, const char* name, int type) {
    const int fd = open_tb(name, tbSuffix[type]);
    if (fd < 0)
        return false;
    std::size_t token = 0;
    auto* image = static_cast<std::uint8_t*>(map_file(fd, &token));
    close_file(fd);
    if (!image) {
        std::fprintf(stderr, "Could not map %s%s into memory.\n", name, tbSuffix[type]);
        std::exit(1);
    }
    // The length test comes first so that the magic number and the flag byte may be read.
    const bool ok = token >= 16 && read_le32(image) == tbMagic[type]
                    && setup_table(be, name, type, image, token);
    if (!ok) {
        free_pairs(be, type);
        unmap_file(image, token);
        std::fprintf(stderr, "Corrupted table.\n");
        report_damaged(name, tbSuffix[type]);
        return false;
    }
    be->data[type] = image;
    be->mapping[type] = token;
    return true;
}

// ---- Indexing ------------------------------------------------------------------------------

std::uint64_t encode(int* p, const EncInfo* ei, const TbEntryHead* be, int enc) {
    // Turns squares into the index of a position inside its sub-table. p must follow the order of
    // ei->pieces and is changed in place: mirrored, then sorted within groups of equal pieces, so
    // that positions equal under symmetry or exchange share one number.
    const int n = be->num;
    std::uint64_t idx;
    int k;
    // Bit 2 of a square means files e to h. The exclusive or with 7 mirrors left to right, taking
    // h1 (7) to a1 (0), and brings the first piece to files a to d.
    if (p[0] & 0x04)
        for (int i = 0; i < n; ++i)
            p[i] ^= 0x07;
    if (enc == PIECE_ENC) {
        // Without pawns the ranks may be mirrored as well: 0x38 takes a8 (56) to a1 (0).
        if (p[0] & 0x20)
            for (int i = 0; i < n; ++i)
                p[i] ^= 0x38;
        // The first piece off the a1-h8 diagonal decides: if it stands above and belongs to the
        // leading group, the board is reflected across the diagonal. Later groups are numbered
        // over the free squares of the whole board, so they do not cause a reflection.
        for (int i = 0; i < n; ++i)
            if (OffDiag[p[i]]) {
                if (OffDiag[p[i]] > 0 && i < (be->kkEnc ? 2 : 3))
                    for (int j = 0; j < n; ++j)
                        p[j] = FlipDiag[p[j]];
                break;
            }
        if (be->kkEnc) {
            idx = std::uint64_t(KKIdx[Triangle[p[0]]][p[1]]);
            k = 2;
        } else {
            // These close the gaps left by squares already taken: with pieces on 5 and 9, the
            // second one counts as 9 - 1 = 8.
            const int s1 = p[1] > p[0];
            const int s2 = (p[2] > p[0]) + (p[2] > p[1]);
            // Four cases by the first piece off the diagonal, each starting after the ones before
            // it. They hold 6 * 63 * 62 = 23436, 4 * 28 * 62 = 6944, 4 * 7 * 28 = 784 and 4 * 7 *
            // 6 = 168 placements, together the 31332 used in init_enc_info.
            if (OffDiag[p[0]])
                idx = Triangle[p[0]] * 63 * 62 + (p[1] - s1) * 62 + (p[2] - s2);
            else if (OffDiag[p[1]])
                idx = 6 * 63 * 62 + Diag[p[0]] * 28 * 62 + Lower[p[1]] * 62 + p[2] - s2;
            else if (OffDiag[p[2]])
                idx = 6 * 63 * 62 + 4 * 28 * 62 + Diag[p[0]] * 7 * 28 + (Diag[p[1]] - s1) * 28
                      + Lower[p[2]];
            else
                idx = 6 * 63 * 62 + 4 * 28 * 62 + 4 * 7 * 28 + Diag[p[0]] * 7 * 6
                      + (Diag[p[1]] - s1) * 6 + (Diag[p[2]] - s2);
            k = 3;
        }
        idx *= ei->factor[0];
    } else {
        const int e = enc - 1;
        // p[0] has to be the leading pawn already, as leading_pawn leaves it. The others are put
        // in order of falling twist value, which the Binomial sum needs to give one number per set
        // of squares.
        for (int i = 1; i < be->pawns[0]; ++i)
            for (int j = i + 1; j < be->pawns[0]; ++j)
                if (PawnTwist[e][p[i]] < PawnTwist[e][p[j]])
                    std::swap(p[i], p[j]);
        k = be->pawns[0];
        idx = PawnIdx[e][k - 1][Flap[e][p[0]]];
        for (int i = 1; i < k; ++i)
            idx += Binomial[k - i][PawnTwist[e][p[i]]];
        idx *= ei->factor[0];
        if (be->pawns[1]) {
            // Numbers the other colour's pawns as a combination of squares, leaving out the
            // leading pawns below them and the 8 squares of the first rank.
            const int t = k + be->pawns[1];
            for (int i = k; i < t; ++i)
                for (int j = i + 1; j < t; ++j)
                    if (p[i] > p[j])
                        std::swap(p[i], p[j]);
            std::uint64_t s = 0;
            for (int i = k; i < t; ++i) {
                int skips = 0;
                for (int j = 0; j < k; ++j)
                    skips += p[i] > p[j];
                s += Binomial[i - k + 1][p[i] - skips - 8];
            }
            idx += s * ei->factor[k];
            k = t;
        }
    }
    while (k < n) {
        // The remaining groups are numbered as combinations of the squares that earlier pieces
        // leave free. Reduced squares 3 and 7 give Binomial[1][3] + Binomial[2][7] = 3 + 21 = 24.
        const int t = k + ei->norm[k];
        for (int i = k; i < t; ++i)
            for (int j = i + 1; j < t; ++j)
                if (p[i] > p[j])
                    std::swap(p[i], p[j]);
        std::uint64_t s = 0;
        for (int i = k; i < t; ++i) {
            int skips = 0;
            for (int j = 0; j < k; ++j)
                skips += p[i] > p[j];
            s += Binomial[i - k + 1][p[i] - skips];
        }
        idx += s * ei->factor[k];
        k = t;
    }
    return idx;
}

int fill_squares(const Position& pos, const std::uint8_t* pc, bool flip, int mirror, int* p,
                 int i) {
    // Writes the squares of the pieces with code pc[i] and returns the next free place in p. The
    // loop below needs at least one such piece; init_enc_info ensures this by holding the piece
    // list to the table's material.
    Color color = Color(pc[i] >> 3);
    if (flip)
        color ^= 1;
    Bitboard bb = pieces_cp(pos, color, PieceType(pc[i] & 7));
    do {
        p[i++] = pop_lsb(bb) ^ mirror;
    } while (bb);
    return i;
}

// Puts the pawn with the smallest Flap value first and returns its sub-table, the folded file 0 to
// 3 or the rank 0 to 5. For file encoding, pawns on c2 (10) and a4 (24) have 12 and 2, so a4 leads
// and the sub-table is 0.
int leading_pawn(int* p, const TbEntryHead* be, int enc) {
    const int e = enc - 1;
    for (int i = 1; i < be->pawns[0]; ++i)
        if (Flap[e][p[0]] > Flap[e][p[i]])
            std::swap(p[0], p[i]);
    return enc == FILE_ENC ? FileToFile[p[0] & 7] : (p[0] - 8) >> 3;
}

// ---- Table reads ---------------------------------------------------------------------------

int probe_table(const Position& pos, int s, int* success, int type) {
    const Key key = pos.st->materialKey;
    if (type == WDL && key == 2)
        return 0;
    int hashIdx = int(key >> (64 - TbHashBits));
    while (tbHash[hashIdx].key && tbHash[hashIdx].key != key)
        hashIdx = (hashIdx + 1) & ((1 << TbHashBits) - 1);
    TbEntryHead* be = tbHash[hashIdx].ptr.load(std::memory_order_acquire);
    if (!be || (type == DTM && !be->hasDtm) || (type == DTZ && !be->hasDtz)) {
        *success = 0;
        return 0;
    }
    // Tested without the lock and again under it, so that threads meeting the same unloaded table
    // load it once.
    if (!be->ready[type].load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(tbMutex);
        // A failed load has removed the entry from the hash table meanwhile.
        if (tbHash[hashIdx].ptr.load(std::memory_order_relaxed) != be) {
            *success = 0;
            return 0;
        }
        if (!be->ready[type].load(std::memory_order_relaxed)) {
            char name[16];
            // The name must be the one registered: if the position has the colour-exchanged key,
            // the text starts with Black's pieces.
            prt_str(pos, name, be->key != key);
            if (!init_table(be, name, type)) {
                // The material is absent from now on, in both colour orientations.
                for (auto& slot : tbHash)
                    if (slot.ptr.load(std::memory_order_relaxed) == be)
                        slot.ptr.store(nullptr, std::memory_order_relaxed);
                *success = 0;
                return 0;
            }
            be->ready[type].store(1, std::memory_order_release);
        }
    }

    bool flip, bside;
    // flip exchanges colours to fit the table, and bside picks the side to move as the table sees
    // it. If KQvK is stored and Black has the queen and the move, flip is true and bside is false,
    // the queen's side.
    if (!be->symmetric) {
        flip = key != be->key;
        bside = (side_to_move(pos) != WHITE) != flip;
        if (type == DTM && be->hasPawns && reinterpret_cast<TbPawnEntry*>(be)->dtmSwitched) {
            flip = !flip;
            bside = !bside;
        }
    } else {
        flip = side_to_move(pos) != WHITE;
        bside = false;
    }

    EncInfo* ei = first_ei(be, type);
    int p[TbPieces];
    std::uint64_t idx;
    int t = 0;
    std::uint8_t flags = 0;
    if (!be->hasPawns) {
        if (type == DTZ) {
            flags = reinterpret_cast<TbPieceEntry*>(be)->dtzFlags;
            // Bit 0 of the flags names the one side to move that a DTZ file stores. With -1,
            // TB_probe_dtz searches one ply instead.
            if ((flags & 1) != bside && !be->symmetric) {
                *success = -1;
                return 0;
            }
        }
        ei = type != DTZ ? &ei[bside] : ei;
        for (int i = 0; i < be->num;)
            i = fill_squares(pos, ei->pieces, flip, 0, p, i);
        idx = encode(p, ei, be, PIECE_ENC);
    } else {
        const int enc = type != DTM ? FILE_ENC : RANK_ENC;
        // The leading pawns come first because their squares choose the sub-table, and with it the
        // order of the remaining pieces. Exchanging colours also mirrors the ranks, so that pawns
        // keep their direction.
        int i = fill_squares(pos, ei->pieces, flip, flip ? 0x38 : 0, p, 0);
        t = leading_pawn(p, be, enc);
        if (type == DTZ) {
            flags = reinterpret_cast<TbPawnEntry*>(be)->dtzFlags[t];
            if ((flags & 1) != bside && !be->symmetric) {
                *success = -1;
                return 0;
            }
        }
        ei = type == WDL ? &ei[t + 4 * bside] : type == DTM ? &ei[t + 6 * bside] : &ei[t];
        while (i < be->num)
            i = fill_squares(pos, ei->pieces, flip, flip ? 0x38 : 0, p, i);
        idx = encode(p, ei, be, enc);
    }

    // A side without a decoder (a file that is not split) has no values.
    const std::uint8_t* w = ei->precomp ? decompress_pairs(ei->precomp, idx) : nullptr;
    if (!w) {
        *success = 0;
        return 0;
    }
    if (type == WDL)
        return int(w[0]) - 2;
    int v = w[0] + ((w[1] & 0x0F) << 8);
    // A mapped value must name an entry of its list, whose count precedes its first value.
    if (type == DTM) {
        if (!be->dtmLossOnly) {
            const std::uint8_t* map;
            std::size_t mi;
            if (be->hasPawns) {
                auto* pw = reinterpret_cast<TbPawnEntry*>(be);
                map = pw->dtmMap;
                mi = pw->dtmMapIdx[t][bside][s];
            } else {
                auto* pe = reinterpret_cast<TbPieceEntry*>(be);
                map = pe->dtmMap;
                mi = pe->dtmMapIdx[bside][s];
            }
            if (std::size_t(v) >= read_le16(map + 2 * (mi - 1))) {
                *success = 0;
                return 0;
            }
            v = read_le16(map + 2 * (mi + std::size_t(v)));
        }
    } else {
        if (flags & 2) {
            const int m = WdlToMap[s + 2];
            const std::uint8_t* map;
            std::size_t mi;
            if (be->hasPawns) {
                auto* pw = reinterpret_cast<TbPawnEntry*>(be);
                map = pw->dtzMap;
                mi = pw->dtzMapIdx[t][m];
            } else {
                auto* pe = reinterpret_cast<TbPieceEntry*>(be);
                map = pe->dtzMap;
                mi = pe->dtzMapIdx[m];
            }
            const bool wide = flags & 16;
            const std::size_t count = wide ? read_le16(map + 2 * (mi - 1)) : map[mi - 1];
            if (std::size_t(v) >= count) {
                *success = 0;
                return 0;
            }
            v = wide ? read_le16(map + 2 * (mi + std::size_t(v))) : map[mi + std::size_t(v)];
        }
        // The value counts plies already if the flag for this outcome is set. Otherwise, and for
        // outcomes 1 and -1, it counts in steps of two plies: 7 becomes 14.
        if (!(flags & PAFlags[s + 2]) || (s & 1))
            v *= 2;
    }
    return v;
}

int probe_wdl_table(const Position& pos, int* success) { return probe_table(pos, 0, success, WDL); }
int probe_dtz_table(const Position& pos, int wdl, int* success) {
    return probe_table(pos, wdl, success, DTZ);
}
int probe_dtm_table(const Position& pos, int won, int* success) {
    return probe_table(pos, won, success, DTM);
}

// ---- Searches over the tables --------------------------------------------------------------

ExtMove* list_begin(const Position& pos) { return (pos.st - 1)->listEnd; }

// Captures (with every under-promotion of capturing promotions), or all evasions in check.
ExtMove* gen_captures(const Position& pos, ExtMove* m) {
    if (checkers(pos))
        return generate_evasions(pos, m);
    ExtMove* end = generate_captures(pos, m);
    // Missing under-promotions are appended behind the list while the loop stops at the old end.
    // Lowering the promotion field by 1, 2 or 3 turns queen into rook, bishop or knight; the
    // knight is left out if the generator has put it right after the queen.
    ExtMove* extra = end;
    for (; m < end; ++m) {
        const Move move = m->move;
        if (move_kind(move) == MOVE_PROMOTION && move_promotion(move) == QUEEN
            && piece_on(pos, move_to(move))) {
            (extra++)->move = Move(move - (1 << 12));
            (extra++)->move = Move(move - (2 << 12));
            if (m + 1 == end || m[1].move != Move(move - (3 << 12)))
                (extra++)->move = Move(move - (3 << 12));
        }
    }
    return extra;
}

ExtMove* gen_all(const Position& pos, ExtMove* m) {
    return checkers(pos) ? generate_evasions(pos, m) : generate_non_evasions(pos, m);
}

void play(Position& pos, Move m) { do_move(pos, m, gives_check(pos, m)); }

bool is_mate(Position& pos) {
    if (!checkers(pos))
        return false;
    ExtMove* b = list_begin(pos);
    return generate_legal(pos, b) == b;
}

// Takes the better of the captures and the position's own table value, stopping at beta. The
// result is not below alpha, so a value equal to alpha is a bound. A position where en passant is
// the sole legal move is not handled here; callers come after a capture or with no epSquare set.
int probe_ab(Position& pos, int alpha, int beta, int* success) {
    ExtMove* m = list_begin(pos);
    ExtMove* end = gen_captures(pos, m);
    // Must be set before a move is played: the next ply's list starts at this pointer and would
    // otherwise overwrite moves still to be tried.
    pos.st->listEnd = end;
    for (; m < end; ++m) {
        const Move move = m->move;
        if (!is_capture(pos, move) || !is_legal(pos, move))
            continue;
        play(pos, move);
        const int v = -probe_ab(pos, -beta, -alpha, success);
        undo_move(pos, move);
        if (*success == 0)
            return 0;
        if (v > alpha) {
            if (v >= beta)
                return v;
            alpha = v;
        }
    }
    const int v = probe_wdl_table(pos, success);
    return std::max(alpha, v);
}

Value probe_dtm_win(Position& pos, int* success);

// Mate score for a side to move that is lost, the largest value being the longest defence.
// Captures are searched and compared with the table value, which counts moves: 3 gives -VALUE_MATE
// + 6, mate after 6 plies.
Value probe_dtm_loss(Position& pos, int* success) {
    Value best = -VALUE_INFINITE;
    int numEp = 0;
    ExtMove* m = list_begin(pos);
    ExtMove* end = gen_captures(pos, m);
    pos.st->listEnd = end;
    for (; m < end; ++m) {
        const Move move = m->move;
        if (!is_capture(pos, move) || !is_legal(pos, move))
            continue;
        if (move_kind(move) == MOVE_EN_PASSANT)
            ++numEp;
        play(pos, move);
        const Value v = 1 - probe_dtm_win(pos, success);
        undo_move(pos, move);
        if (*success == 0)
            return 0;
        best = std::max(best, v);
    }
    // The table does not know en passant. If such captures are the sole legal moves, its value
    // does not apply and the searched one stands.
    if (numEp != 0) {
        ExtMove* b = list_begin(pos);
        if (generate_legal(pos, b) - b == numEp)
            return best;
    }
    const Value v = -VALUE_MATE + 2 * probe_dtm_table(pos, 0, success);
    return std::max(best, v);
}

// Mate score for a winning side, found by one ply of search instead of a read of its own table
// entry. Moves that leave the opponent lost count, and a reply value of -VALUE_MATE + 6 becomes
// VALUE_MATE - 7. Without such a move the result is -VALUE_INFINITE.
Value probe_dtm_win(Position& pos, int* success) {
    Value best = -VALUE_INFINITE;
    ExtMove* m = list_begin(pos);
    ExtMove* end = gen_all(pos, m);
    pos.st->listEnd = end;
    for (; m < end; ++m) {
        const Move move = m->move;
        if (!is_legal(pos, move))
            continue;
        play(pos, move);
        // The sign is enough, so the window is (-1, 0) and a loss of -2 comes back as -1. With an
        // en passant square set, the full probe is needed.
        const int wdl =
            pos.st->epSquare ? TB_probe_wdl(pos, success) : probe_ab(pos, -1, 0, success);
        const Value v = wdl < 0 && *success ? -1 - probe_dtm_loss(pos, success) : -VALUE_INFINITE;
        undo_move(pos, move);
        if (*success == 0)
            return 0;
        best = std::max(best, v);
    }
    return best;
}

}  // namespace

// ---- Public interface ----------------------------------------------------------------------

void prt_str(const Position& pos, char* buf, int flip) {
    Color color = flip ? BLACK : WHITE;
    for (int side = 0; side < 2; ++side, color ^= 1) {
        for (PieceType pt = KING; pt >= PAWN; --pt)
            for (Bitboard b = pieces_cp(pos, color, pt); b; b &= b - 1)
                *buf++ = PieceChar[pt];
        if (side == 0)
            *buf++ = 'v';
    }
    *buf = 0;
}

// Undoes an earlier registration, then registers the tables found in a colon-separated list of
// directories; a null or empty path leaves none. Old mappings are released without a lock, so no
// probe may run during the call.
void TB_init(const char* path) {
    // The king-pair numbers are built from PseudoAttacks, which must be filled before the first
    // call.
    if (!initialized) {
        init_indices();
        initialized = true;
    }
    if (pathString) {
        std::free(pathString);
        std::free(paths);
        pathString = nullptr;
        paths = nullptr;
        numPaths = 0;
        for (int i = 0; i < tbNumPiece; ++i)
            free_tb_entry(&pieceEntry[i].be);
        for (int i = 0; i < tbNumPawn; ++i)
            free_tb_entry(&pawnEntry[i].be);
    }
    TB_MaxCardinality = TB_MaxCardinalityDTM = 0;
    numWdl = numDtm = numDtz = 0;
    tbNumPiece = tbNumPawn = 0;
    for (auto& slot : tbHash) {
        slot.key = 0;
        slot.ptr.store(nullptr, std::memory_order_relaxed);
    }
    if (!path || !*path || !std::strcmp(path, "<empty>"))
        return;

    const std::size_t len = std::strlen(path);
    pathString = static_cast<char*>(std::malloc(len + 1));
    // Room for the worst case of one-letter names: a:b:c has 5 characters and 3 directories and
    // gets 5 / 2 + 2 = 4 places.
    paths = static_cast<char**>(std::malloc((len / 2 + 2) * sizeof(char*)));
    if (!pathString || !paths) {
        std::fprintf(stderr, "Out of memory.\n");
        std::exit(1);
    }
    std::memcpy(pathString, path, len + 1);
    for (std::size_t i = 0; i < len;) {
        while (i < len && pathString[i] == ':')
            pathString[i++] = 0;
        if (i >= len)
            break;
        paths[numPaths++] = pathString + i;
        while (i < len && pathString[i] != ':')
            ++i;
    }
    // A directory whose file names would not fit the name buffer is left out, and said so.
    int kept = 0;
    for (int i = 0; i < numPaths; ++i) {
        if (std::strlen(paths[i]) <= std::size_t(MaxDirLength)) {
            paths[kept++] = paths[i];
            continue;
        }
        std::fprintf(stderr, "Tablebase directory name too long, ignored: %s\n", paths[i]);
        std::printf("info string Tablebase directory name too long, ignored: %.64s...\n",
                    paths[i]);
    }
    numPaths = kept;

    if (!pieceEntry) {
        // The zeroed memory matters: null precomp pointers let free_pairs run on entries that were
        // loaded in part. Later calls use the same arrays again.
        pieceEntry = static_cast<TbPieceEntry*>(std::calloc(TbMaxPiece, sizeof(TbPieceEntry)));
        pawnEntry = static_cast<TbPawnEntry*>(std::calloc(TbMaxPawn, sizeof(TbPawnEntry)));
        if (!pieceEntry || !pawnEntry) {
            std::fprintf(stderr, "Out of memory.\n");
            std::exit(1);
        }
    }

    static const char Letters[] = "QRBNP";
    char name[16];
    auto try_name = [&]() {
        if (test_tb(name, tbSuffix[WDL]) > 0)
            init_tb(name);
    };
    for (int x = 0; x < 5; ++x) {
        std::snprintf(name, sizeof name, "K%cvK", Letters[x]);
        try_name();
    }
    // y starts at x, so KQvKR is tried and KRvKQ is not, because init_tb registers the exchanged
    // colours itself.
    for (int x = 0; x < 5; ++x)
        for (int y = x; y < 5; ++y) {
            std::snprintf(name, sizeof name, "K%cvK%c", Letters[x], Letters[y]);
            try_name();
        }
    for (int x = 0; x < 5; ++x)
        for (int y = x; y < 5; ++y) {
            std::snprintf(name, sizeof name, "K%c%cvK", Letters[x], Letters[y]);
            try_name();
        }
    // Here z takes all five letters, since the sides differ in size and exchanging colours does
    // not repeat a name.
    for (int x = 0; x < 5; ++x)
        for (int y = x; y < 5; ++y)
            for (int z = 0; z < 5; ++z) {
                std::snprintf(name, sizeof name, "K%c%cvK%c", Letters[x], Letters[y], Letters[z]);
                try_name();
            }
    for (int x = 0; x < 5; ++x)
        for (int y = x; y < 5; ++y)
            for (int z = y; z < 5; ++z) {
                std::snprintf(name, sizeof name, "K%c%c%cvK", Letters[x], Letters[y], Letters[z]);
                try_name();
            }
    std::printf("info string Found %d WDL, %d DTM and %d DTZ tablebase files.\n", numWdl, numDtm,
                numDtz);
    std::fflush(stdout);
}

// TB_init releases mappings and decoders through the entry arrays, so these are freed after it.
void TB_free() {
    TB_init("");
    std::free(pieceEntry);
    std::free(pawnEntry);
    pieceEntry = nullptr;
    pawnEntry = nullptr;
}

// Prints and empties the text collected by report_damaged. The first test takes no lock, which
// keeps a call with nothing to report cheap; the flag is cleared under the lock, so a report added
// afterwards sets it again.
void TB_print_reports() {
    if (!damagedPending.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(tbMutex);
    std::fputs(damagedText, stdout);
    damagedLen = 0;
    damagedText[0] = '\0';
    damagedPending.store(false, std::memory_order_relaxed);
}

// Gives back mappings and decoders but keeps the registration, so the next probe of a table loads
// it again. No probe may run at the same time.
void TB_release() {
    for (int i = 0; i < tbNumPiece; ++i)
        free_tb_entry(&pieceEntry[i].be);
    for (int i = 0; i < tbNumPawn; ++i)
        free_tb_entry(&pawnEntry[i].be);
}

// Outcome from -2 to 2 for the side to move, en passant included. It sets success itself: 0 for no
// value, 1 for a value, and 2 when a winning capture or an en passant capture decides, in which
// case TB_probe_dtz needs no DTZ table.
int TB_probe_wdl(Position& pos, int* success) {
    *success = 1;
    ExtMove* m = list_begin(pos);
    ExtMove* end = gen_captures(pos, m);
    pos.st->listEnd = end;
    int bestCap = -3, bestEp = -3;
    for (; m < end; ++m) {
        const Move move = m->move;
        if (!is_capture(pos, move) || !is_legal(pos, move))
            continue;
        play(pos, move);
        const int v = -probe_ab(pos, -2, -bestCap, success);
        undo_move(pos, move);
        if (*success == 0)
            return 0;
        if (v > bestCap) {
            if (v == 2) {
                *success = 2;
                return 2;
            }
            if (move_kind(move) != MOVE_EN_PASSANT)
                bestCap = v;
            else if (v > bestEp)
                bestEp = v;
        }
    }
    int v = probe_wdl_table(pos, success);
    if (*success == 0)
        return 0;
    // En passant is kept apart because the table value leaves it out. If it beats both the table
    // and the other captures it decides; otherwise it counts like any capture.
    if (bestEp > bestCap) {
        if (bestEp > v) {
            *success = 2;
            return bestEp;
        }
        bestCap = bestEp;
    }
    if (bestCap >= v) {
        *success = 1 + (bestCap > 0);
        return bestCap;
    }
    // Here the known captures are worse than the table's 0, so en passant loses. If no other legal
    // move exists, that capture is forced and its value replaces the 0. In check the list already
    // holds the evasions, so quiet moves are generated just when not in check.
    if (bestEp > -3 && v == 0) {
        // Without the en passant capture the position could be stalemate.
        for (m = list_begin(pos); m < end; ++m)
            if (move_kind(m->move) != MOVE_EN_PASSANT && is_legal(pos, m->move))
                return 0;
        if (!checkers(pos)) {
            end = generate_quiets(pos, end);
            for (; m < end; ++m)
                if (is_legal(pos, m->move))
                    return 0;
        }
        *success = 2;
        return bestEp;
    }
    return v;
}

// Signed distance to the next capture or pawn move that keeps the outcome; 0 is a draw or a
// failure, told apart by success. A table value of 12 gives 1 + 12 = 13 for a win of 2 and 101 +
// 12 = 113 for outcome 1.
int TB_probe_dtz(Position& pos, int* success) {
    const int wdl = TB_probe_wdl(pos, success);
    if (*success == 0)
        return 0;
    if (wdl == 0)
        return 0;
    if (*success == 2)
        return WdlToDtz[wdl + 2];

    ExtMove* m = list_begin(pos);
    ExtMove* end = m;
    if (wdl > 0) {
        // A winning pawn move zeroes the counter at once.
        end = gen_all(pos, m);
        pos.st->listEnd = end;
        for (; m < end; ++m) {
            const Move move = m->move;
            if (type_of(moved_piece(pos, move)) != PAWN || is_capture(pos, move)
                || !is_legal(pos, move))
                continue;
            play(pos, move);
            const int v = -TB_probe_wdl(pos, success);
            undo_move(pos, move);
            if (*success == 0)
                return 0;
            if (v == wdl)
                return WdlToDtz[wdl + 2];
        }
    }

    const int dtz = probe_dtz_table(pos, wdl, success);
    if (*success >= 0)
        return WdlToDtz[wdl + 2] + (wdl > 0 ? dtz : -dtz);

    // The table stores the other side to move: one ply of search.
    int best;
    if (wdl > 0) {
        best = INT_MAX;
    } else {
        // The losing side starts from -1 or -101, the value of an immediate capture or pawn move,
        // and looks for a longer defence among the other moves. The winning side looks for the
        // shortest way and uses the move list made above again.
        best = WdlToDtz[wdl + 2];
        end = gen_all(pos, list_begin(pos));
    }
    pos.st->listEnd = end;
    for (m = list_begin(pos); m < end; ++m) {
        const Move move = m->move;
        if (is_capture(pos, move) || type_of(moved_piece(pos, move)) == PAWN
            || !is_legal(pos, move))
            continue;
        play(pos, move);
        const int v = -TB_probe_dtz(pos, success);
        // A mated opponent also has distance -1; without this case a mate in one would count as 1
        // + 1 = 2.
        if (v == 1 && is_mate(pos))
            best = 1;
        else if (wdl > 0) {
            if (v > 0 && v + 1 < best)
                best = v + 1;
        } else if (v - 1 < best) {
            best = v - 1;
        }
        undo_move(pos, move);
        if (*success == 0)
            return 0;
    }
    return best;
}

Value TB_probe_dtm(Position& pos, int wdl, int* success) {
    *success = 1;
    return wdl > 0 ? probe_dtm_win(pos, success) : probe_dtm_loss(pos, success);
}

// Ranks root moves by the distance after each one together with the halfmove clock. It returns 0
// at the first failed probe, when earlier moves already have new ranks and scores.
int TB_root_probe_dtz(Position& pos, RootMoves& rm) {
    int success = 1;
    const int cnt50 = pos.st->halfmoveClock;
    // Ranks at or beyond this bound score as full wins and losses. With the fifty-move rule off, 1
    // makes that hold for each move that is not a draw.
    const int bound = searchOptions.tbRule50.load(std::memory_order_relaxed) ? 900 : 1;
    const bool rep = pos.historyRepeats != 0;
    pos.st->listEnd = list_begin(pos);
    for (int i = 0; i < rm.count; ++i) {
        RootMove& m = rm.moves[i];
        play(pos, m.pv[0]);
        int v;
        if (pos.st->halfmoveClock == 0) {
            const int w = TB_probe_wdl(pos, &success);
            v = WdlToDtz[2 - w];
        } else {
            const int d = TB_probe_dtz(pos, &success);
            // Turns the opponent's distance into the mover's, one ply longer: -12 becomes 13 and
            // 30 becomes -31.
            v = d > 0 ? -d - 1 : d < 0 ? 1 - d : 0;
        }
        if (v == 2 && is_mate(pos))
            v = 1;
        undo_move(pos, m.pv[0]);
        if (!success)
            return 0;
        // A win in 13 with clock 10 has 23 <= 99 and gets 1000; with clock 95 it gets 1000 - 108 =
        // 892. A loss of -61 with clock 60 has 122 + 60 = 182, not below 100, and gets -1000 + 121
        // = -879. A non-zero historyRepeats withholds the flat 1000, so shorter wins rank higher.
        const int r = v > 0   ? (v + cnt50 <= 99 && !rep ? 1000 : 1000 - (v + cnt50))
                      : v < 0 ? (-2 * v + cnt50 < 100 ? -1000 : -1000 + (cnt50 - v))
                              : 0;
        m.tbRank = r;
        // Ranks inside the bound become small scores: 892 gives 92 * PawnValueEg / 200, less than
        // half a pawn, and 3 keeps a distant win above zero.
        m.tbScore = r >= bound  ? VALUE_MATE_LIMIT - 1
                    : r > 0     ? std::max(3, r - 800) * PawnValueEg / 200
                    : r == 0    ? 0
                    : r > -bound ? std::min(-3, r + 800) * PawnValueEg / 200
                                 : -(VALUE_MATE_LIMIT - 1);
    }
    return 1;
}

// Ranks root moves by outcome alone. With the fifty-move rule off, outcomes 1 and -1 are first
// raised to 2 and -2, so they score as full wins and losses.
int TB_root_probe_wdl(Position& pos, RootMoves& rm) {
    const bool rule50 = searchOptions.tbRule50.load(std::memory_order_relaxed) != 0;
    pos.st->listEnd = list_begin(pos);
    for (int i = 0; i < rm.count; ++i) {
        RootMove& m = rm.moves[i];
        int success;
        play(pos, m.pv[0]);
        const int w = TB_probe_wdl(pos, &success);
        undo_move(pos, m.pv[0]);
        if (!success)
            return 0;
        int wdl = -w;
        if (!rule50)
            wdl = wdl > 0 ? 2 : wdl < 0 ? -2 : 0;
        m.tbRank = WdlToRank[wdl + 2];
        m.tbScore = WdlToValue[wdl + 2];
        if (!rule50 && wdl)
            m.tbRank = wdl > 0 ? 1000 : -1000;
    }
    return 1;
}

// Needs tbScore from an earlier root ranking: moves scored beyond one pawn either way are probed
// for mate distance, and the rest get 0. The values are collected in a first pass, so a failed
// probe leaves the root moves unchanged.
int TB_root_probe_dtm(Position& pos, RootMoves& rm) {
    Value values[MAX_MOVES];
    pos.st->listEnd = list_begin(pos);
    for (int i = 0; i < rm.count; ++i) {
        RootMove& m = rm.moves[i];
        values[i] = 0;
        if (m.tbScore > PawnValueEg || m.tbScore < -PawnValueEg) {
            int success = 1;
            play(pos, m.pv[0]);
            values[i] = m.tbScore > PawnValueEg ? -1 - probe_dtm_loss(pos, &success)
                                                : 1 - probe_dtm_win(pos, &success);
            undo_move(pos, m.pv[0]);
            if (!success)
                return 0;
        }
    }
    for (int i = 0; i < rm.count; ++i) {
        RootMove& m = rm.moves[i];
        m.tbRank = m.tbRank == 900 ? 1001 : values[i];
        m.tbScore = values[i];
    }
    return 1;
}

// Lengthens a mate line by adding moves whose DTM value fits the score exactly, until mate, a full
// line or a failed probe. The line is played on pos and taken back in reverse order at the end, so
// pos returns to its starting state.
void TB_expand_mate(Position& pos, RootMove& move) {
    if (move.pvSize >= PLY_MAX)
        return;
    int success = 1;
    Value v = move.score;
    for (int i = 0; i < move.pvSize; ++i) {
        pos.st->listEnd = list_begin(pos);
        // Gives the score as the next side sees it, one ply nearer to mate: VALUE_MATE - 7 becomes
        // -VALUE_MATE + 6, and then VALUE_MATE - 5.
        v = v > 0 ? -v - 1 : 1 - v;
        play(pos, move.pv[i]);
    }
    if (popcount(pieces(pos)) <= TB_CardinalityDTM && v != -VALUE_MATE
        && move.pvSize < PLY_MAX) {
        for (;;) {
            const Value target = v > 0 ? -v - 1 : 1 - v;
            pos.st->listEnd = list_begin(pos);
            ExtMove* b = list_begin(pos);
            ExtMove* end = generate_legal(pos, b);
            pos.st->listEnd = end;
            Move chosen = MOVE_NONE;
            bool failed = false;
            for (ExtMove* m = b; m < end; ++m) {
                play(pos, m->move);
                Value d;
                // probe_dtm_loss is meant for lost positions, so a winner's move is tested by
                // outcome first and passed over unless the opponent loses.
                if (v > 0) {
                    const int w = TB_probe_wdl(pos, &success);
                    if (!success || w >= 0) {
                        undo_move(pos, m->move);
                        if (!success) {
                            failed = true;
                            break;
                        }
                        continue;
                    }
                }
                // TB_probe_wdl may have left 2 here.
                success = 1;
                d = v > 0 ? probe_dtm_loss(pos, &success) : probe_dtm_win(pos, &success);
                undo_move(pos, m->move);
                if (!success) {
                    failed = true;
                    break;
                }
                if (d == target) {
                    chosen = m->move;
                    break;
                }
            }
            if (failed || !chosen)
                break;
            move.pv[move.pvSize++] = chosen;
            play(pos, chosen);
            if (target == -VALUE_MATE || move.pvSize >= PLY_MAX)
                break;
            v = target;
        }
    }
    for (int i = move.pvSize - 1; i >= 0; --i)
        undo_move(pos, move.pv[i]);
}

// ---- Layout for table writers --------------------------------------------------------------

namespace {

// The head fields the encoding reads, derived from a table name as registration does.
void layout_head(TbEntryHead* be, const TbLayout* lay) {
    be->num = std::uint8_t(lay->num);
    be->hasPawns = lay->hasPawns;
    if (lay->hasPawns) {
        be->pawns[0] = std::uint8_t(lay->pawns[0]);
        be->pawns[1] = std::uint8_t(lay->pawns[1]);
    } else {
        be->kkEnc = lay->kkEnc;
    }
}

}  // namespace

// Runs init_enc_info, which the reader uses, on a writer's piece-order block, so both number
// positions alike. side picks the half of each block byte and t the sub-table. lay->size is 0 when
// the block does not match the name.
void TB_layout(TbLayout* lay, const char* name, int kind, const std::uint8_t* block, int side,
               int t) {
    if (!initialized) {
        init_indices();
        initialized = true;
    }
    int pcs[16];
    name_counts(name, pcs);
    lay->num = 0;
    int unique = 0;
    for (int pc = 0; pc < 16; ++pc) {
        lay->num += pcs[pc];
        unique += pcs[pc] == 1;
    }
    lay->hasPawns = pcs[W_PAWN] || pcs[B_PAWN];
    lay->kkEnc = !lay->hasPawns && unique == 2;
    int p0 = pcs[W_PAWN], p1 = pcs[B_PAWN];
    if (p1 > 0 && (p0 == 0 || p1 < p0))
        std::swap(p0, p1);
    lay->pawns[0] = lay->hasPawns ? p0 : 0;
    lay->pawns[1] = lay->hasPawns ? p1 : 0;
    lay->enc = !lay->hasPawns ? PIECE_ENC : kind == DTM ? RANK_ENC : FILE_ENC;

    TbEntryHead be;
    layout_head(&be, lay);
    EncInfo ei{};
    lay->size = init_enc_info(&ei, &be, block, side ? 4 : 0, t, lay->enc, pcs);
    std::memcpy(lay->pieces, ei.pieces, sizeof lay->pieces);
    std::memcpy(lay->norm, ei.norm, sizeof lay->norm);
    std::memcpy(lay->factor, ei.factor, sizeof lay->factor);
}

// Meant for tables with pawns: p must begin with the squares of the leading pawns. They are
// reordered so that p[0] leads, as TB_layout_index expects, so this call comes first.
int TB_layout_table(const TbLayout* lay, int* p) {
    TbEntryHead be;
    layout_head(&be, lay);
    return leading_pawn(p, &be, lay->enc);
}

// p is mirrored and sorted in place, so a caller that still needs the squares must keep a copy.
std::uint64_t TB_layout_index(const TbLayout* lay, int* p) {
    TbEntryHead be;
    layout_head(&be, lay);
    EncInfo ei{};
    std::memcpy(ei.pieces, lay->pieces, sizeof ei.pieces);
    std::memcpy(ei.norm, lay->norm, sizeof ei.norm);
    std::memcpy(ei.factor, lay->factor, sizeof ei.factor);
    return encode(p, &ei, &be, lay->enc);
}
