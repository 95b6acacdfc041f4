// The ".rtbm" writer: the inverse of the engine's table reader.
//
// Only lost positions carry a value in the file (the number of moves until mate); the reader
// derives won positions from their successors and never reads theirs, so won, drawn and unused
// indices all store 0. Values are stored directly, or with value maps as symbols that number the
// side's distinct values; each side of a sub-table has its own canonical prefix code over single
// values (no pairs), in blocks of 256 bytes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <queue>
#include <stdexcept>
#include <string>
#include <vector>

#include "dtm_gen.h"
#include "position.h"
#include "tbprobe.h"

namespace {

// Packs a distance-to-mate table into the byte layout the engine's reader expects and writes it to
// disk. rtbm_write picks a piece order, asks the reader's own layout functions where each stored
// placement belongs, and collects the values in one array per side to move and sub-table.
// encode_side compresses each array into a Side with a code built from code_lengths, and
// rtbm_write joins the parts. The arrays are numbered side first but the file runs sub-table
// first, so every per-side section has to be emitted in that same file order. Failures are thrown
// and become an error text in rtbm_write.
constexpr std::uint32_t DtmMagic = 0x88AC504B;
constexpr int BlockSize = 8;   // log2 of the block bytes
constexpr int IdxBits = 11;    // log2 of the values between two sparse-index entries
constexpr int MaxCodeLen = 24; // the reader needs at most 32
// Marks an index that no placement has reached. Real values stop at 126 (code 254 is 252 plies),
// so they cannot collide with it.
constexpr std::uint16_t Unset = 0xFFFF;

void put_le16(std::vector<std::uint8_t>& b, std::uint32_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
void put_le32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put_le16(b, v & 0xFFFF);
    put_le16(b, v >> 16);
}

// Huffman code lengths, flattened until none is longer than MaxCodeLen.
std::vector<int> code_lengths(std::vector<std::uint64_t> freq) {
    const std::size_t n = freq.size();
    for (;;) {
        using Item = std::pair<std::uint64_t, std::size_t>;
        // Pairs compare by weight and then by node number, so ties are broken the same way on
        // every run.
        std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
        std::vector<std::size_t> parent(2 * n, 0);
        for (std::size_t i = 0; i < n; ++i)
            heap.push({freq[i], i});
        std::size_t next = n;
        while (heap.size() > 1) {
            const Item a = heap.top();
            heap.pop();
            const Item b = heap.top();
            heap.pop();
            parent[a.second] = parent[b.second] = next;
            heap.push({a.first + b.first, next++});
        }
        std::vector<int> len(n);
        int longest = 0;
        for (std::size_t i = 0; i < n; ++i) {
            int l = 0;
            // Node next - 1 is the root, and the steps up to it are the code length. Weights 5, 2,
            // 1 join 1 and 2 into node 3, then 3 and 5 into node 4, giving lengths 1, 2, 2.
            for (std::size_t j = i; j != next - 1; j = parent[j])
                ++l;
            len[i] = l;
            longest = std::max(longest, l);
        }
        if (longest <= MaxCodeLen)
            return len;
        // Halving evens out the weights and the + 1 keeps them above zero. Repeated rounds settle
        // at 1 or 2, which gives a nearly balanced tree, so the loop ends.
        for (auto& f : freq)
            f = f / 2 + 1;
    }
}

// One stored side: its compression header, sparse index, block sizes and blocks.
struct Side {
    std::vector<std::uint8_t> header, index, sizes, data;
};

// vals must not be empty and its values must be below 4096: that is the size of the counters, and
// a symbol has 12 bits for its value.
Side encode_side(const std::vector<std::uint16_t>& vals) {
    Side s;
    std::vector<std::uint64_t> count(4096, 0);
    for (std::uint16_t v : vals)
        ++count[v];
    std::vector<int> values;
    for (int v = 0; v < 4096; ++v)
        if (count[std::size_t(v)])
            values.push_back(v);
    if (values.size() == 1 && values[0] == 0) {
        // Index, sizes and data stay empty here. With value maps, a side whose one value is not 0
        // also ends here, because its only symbol is 0 and the map holds the value.
        s.header = {0x80, 0};  // single-valued side: the reader's constant is 0
        return s;
    }
    if (values.size() == 1)
        values.push_back(values[0] == 0 ? 1 : 0);  // a code needs two symbols
    std::vector<std::uint64_t> freq;
    // The symbol added above has a count of 0; weight 1 gives it a place in the tree although it
    // is never emitted.
    for (int v : values)
        freq.push_back(std::max<std::uint64_t>(1, count[std::size_t(v)]));
    const std::vector<int> len = code_lengths(freq);

    // Symbols ordered by descending code length; each length's codes count up from its base.
    std::vector<std::size_t> order(values.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return len[a] != len[b] ? len[a] > len[b] : values[a] < values[b];
    });
    const int maxLen = len[order.front()], minLen = len[order.back()];
    std::vector<std::uint32_t> perLen(std::size_t(maxLen + 2), 0);
    for (int l : len)
        ++perLen[std::size_t(l)];
    // offset[l] is the number of symbols with codes longer than l, and base[l] is the first code
    // of length l. Lengths 1, 2, 2 give base[2] = 0 and base[1] = (0 + 2) / 2 = 1, so the codes
    // are 00, 01 and 1, and offset[1] = 2.
    std::vector<std::uint32_t> offset(std::size_t(maxLen + 2), 0), base(std::size_t(maxLen + 2), 0);
    for (int l = maxLen - 1; l >= minLen; --l) {
        offset[std::size_t(l)] = offset[std::size_t(l + 1)] + perLen[std::size_t(l + 1)];
        const std::uint32_t sum = base[std::size_t(l + 1)] + perLen[std::size_t(l + 1)];
        if (sum & 1)
            throw std::runtime_error("incomplete prefix code");
        base[std::size_t(l)] = sum / 2;
    }
    // The shortest codes must end exactly at the top of their range, in that example 1 + 1 = 2 = 1
    // << 1; otherwise some bit patterns would decode to nothing.
    if (base[std::size_t(minLen)] + perLen[std::size_t(minLen)] != (1u << minLen))
        throw std::runtime_error("incomplete prefix code");
    std::vector<std::uint32_t> codeOf(4096, 0);
    std::vector<int> lenOf(4096, 0);
    std::vector<std::uint32_t> used(std::size_t(maxLen + 2), 0);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t i = order[k];
        const int l = len[i];
        codeOf[std::size_t(values[i])] = base[std::size_t(l)] + used[std::size_t(l)]++;
        lenOf[std::size_t(values[i])] = l;
    }

    // Blocks: codes packed from the most significant bit on, never across a block's end.
    const std::size_t blockBytes = std::size_t(1) << BlockSize;
    std::vector<std::uint64_t> starts;
    std::size_t bit = 0, inBlock = 0;
    std::vector<std::uint8_t> block(blockBytes, 0);
    auto flush = [&]() {
        // Stored as count minus one, so a block must hold at least one value. With codes of at
        // least one bit it holds at most 2048, which fits 16 bits.
        put_le16(s.sizes, std::uint32_t(inBlock - 1));
        s.data.insert(s.data.end(), block.begin(), block.end());
        std::fill(block.begin(), block.end(), 0);
        bit = 0;
        inBlock = 0;
    };
    for (std::size_t i = 0; i < vals.size(); ++i) {
        const int l = lenOf[vals[i]];
        // A code is far shorter than a block, so this can only close a block that already holds
        // values.
        if (bit + std::size_t(l) > 8 * blockBytes)
            flush();
        if (inBlock == 0)
            starts.push_back(i);
        const std::uint32_t c = codeOf[vals[i]];
        for (int b = l - 1; b >= 0; --b, ++bit)
            if (c >> b & 1)
                block[bit / 8] |= std::uint8_t(0x80 >> (bit % 8));
        ++inBlock;
    }
    // vals is not empty and the loop flushes only just before adding a value, so the last block
    // always has something in it.
    flush();

    // Sparse index: entry k points at value k * 2^IdxBits + 2^(IdxBits - 1).
    const std::uint64_t entries = (vals.size() + (1u << IdxBits) - 1) >> IdxBits;
    for (std::uint64_t k = 0; k < entries; ++k) {
        const std::uint64_t p = (k << IdxBits) + (1u << (IdxBits - 1));
        // The first start is 0, so a block at or before p always exists. In the last entry p may
        // lie past the final value: 3000 values give a second entry at 3072, which is then
        // measured from the last block's start.
        const auto after = std::upper_bound(starts.begin(), starts.end(), p);
        const std::size_t b = std::size_t(after - starts.begin()) - 1;
        const std::uint64_t off = p - starts[b];
        if (off > 0xFFFF)
            throw std::runtime_error("sparse index offset out of range");
        put_le32(s.index, std::uint32_t(b));
        put_le16(s.index, std::uint32_t(off));
    }

    // The reader takes these fields by position, so their order and widths are fixed: block count,
    // longest and shortest length, one offset per length from the shortest up, then the symbols in
    // code order.
    s.header = {0, std::uint8_t(BlockSize), std::uint8_t(IdxBits), 0};
    put_le32(s.header, std::uint32_t(starts.size()));
    s.header.push_back(std::uint8_t(maxLen));
    s.header.push_back(std::uint8_t(minLen));
    for (int l = minLen; l <= maxLen; ++l)
        put_le16(s.header, offset[std::size_t(l)]);
    put_le16(s.header, std::uint32_t(order.size()));
    for (std::size_t k = 0; k < order.size(); ++k) {
        const int v = values[order[k]];
        s.header.push_back(std::uint8_t(v & 0xFF));
        s.header.push_back(std::uint8_t(0xF0 | (v >> 8)));  // right half 0xFFF: a single value
        s.header.push_back(0xFF);
    }
    // The fields before the symbols take an even number of bytes and each symbol takes three, so
    // an odd count needs one byte to keep the next header on an even offset.
    if (order.size() & 1)
        s.header.push_back(0);
    return s;
}

}  // namespace

// Nothing is written until the whole file has been built in memory, so a rejected layout or a
// disagreement leaves an existing file at path untouched.
std::size_t rtbm_write(const DtmTable& t, const std::string& path, std::string* error,
                       bool valueMaps) {
    try {
        const int n = t.n;
        int swappedPcs[6];
        for (int i = 0; i < n; ++i)
            swappedPcs[i] = t.piece[i] ^ 8;
        Key key = 0, key2 = 0;
        for (int i = 0; i < n; ++i) {
            key += matKey[t.piece[i]];
            key2 += matKey[swappedPcs[i]];
        }
        // Equal material on both sides, as in KRvKR, makes Black to move the colour-swapped image
        // of White to move, so one side is enough.
        const bool symmetric = key == key2;
        const bool split = !symmetric;
        const int sides = split ? 2 : 1;
        int pawnCount[2] = {};
        for (int i = 0; i < n; ++i)
            if ((t.piece[i] & 7) == PAWN)
                ++pawnCount[t.piece[i] >> 3];
        const bool hasPawns = pawnCount[0] || pawnCount[1];
        const int tables = hasPawns ? 6 : 1;

        // Piece order: the leading colour's pawns, the other pawns, then the kings and pieces
        // (equal pieces next to each other). The first group is the innermost factor.
        int lead = WHITE;
        // The colour with fewer pawns leads, provided it has any; White leads when the counts are
        // equal.
        if (pawnCount[BLACK] && (!pawnCount[WHITE] || pawnCount[BLACK] < pawnCount[WHITE]))
            lead = BLACK;
        std::vector<int> order;
        if (hasPawns) {
            for (int c : {lead, lead ^ 1})
                for (int i = 0; i < n; ++i)
                    if (t.piece[i] == (PAWN | (c << 3)))
                        order.push_back(t.piece[i]);
        }
        for (int c : {WHITE, BLACK})
            for (int i = 0; i < n; ++i)
                if (t.piece[i] == (KING | (c << 3)))
                    order.push_back(t.piece[i]);
        // The table already lists equal pieces side by side, so keeping its order keeps the groups
        // together.
        for (int i = 0; i < n; ++i)
            if ((t.piece[i] & 7) != PAWN && (t.piece[i] & 7) != KING)
                order.push_back(t.piece[i]);
        std::vector<std::uint8_t> block;
        block.push_back(0);
        if (hasPawns && pawnCount[lead ^ 1])
            block.push_back(0x11);
        // Both nibbles hold the same piece, so the two sides to move share one order; a black
        // king, 14, becomes 0xEE.
        for (int c : order)
            block.push_back(std::uint8_t(c | c << 4));

        std::vector<TbLayout> lay(std::size_t(tables * sides));
        std::vector<std::vector<std::uint16_t>> vals(lay.size());
        for (int side = 0; side < sides; ++side)
            for (int tb = 0; tb < tables; ++tb) {
                TbLayout& l = lay[std::size_t(side * tables + tb)];
                TB_layout(&l, t.name.c_str(), 1, block.data(), side, tb);
                if (!l.size)
                    throw std::runtime_error("piece order not accepted by the reader");
                vals[std::size_t(side * tables + tb)].assign(std::size_t(l.size), Unset);
            }

        // Every placement into its sub-table and index.
        std::size_t conflicts = 0;
        const std::size_t total = 2 * t.stride();
        for (std::size_t idx = 0; idx < total; ++idx) {
            const std::uint8_t c = t.code[idx];
            if (c == DtmIllegal)
                continue;
            int sq[6], stm;
            t.squares(idx, sq, &stm);
            if (!split && stm)
                continue;
            const int side = split ? stm : 0;
            // k is shared by the calls to fill below: with pawns the first call stops after the
            // leading group and the second goes on from there with the chosen sub-table's layout.
            int p[7], k = 0;
            auto fill = [&](const TbLayout& l) {
                while (k < n) {
                    const int code = l.pieces[k];
                    const int start = k;
                    for (int i = 0; i < n; ++i)
                        if (t.piece[i] == code)
                            p[k++] = sq[i];
                    // Equal pieces are interchangeable, so sorting their squares gives both
                    // arrangements of, say, two rooks the same p.
                    std::sort(p + start, p + k);
                    if (hasPawns && start == 0)
                        return;  // the leading pawns choose the sub-table first
                }
            };
            int tb = 0;
            if (hasPawns) {
                // The first sub-table's layout will do here, since only its leading pawn group is
                // read before the sub-table is known.
                fill(lay[std::size_t(side * tables)]);
                tb = TB_layout_table(&lay[std::size_t(side * tables)], p);
            }
            const TbLayout& l = lay[std::size_t(side * tables + tb)];
            fill(l);
            const std::uint64_t i = TB_layout_index(&l, p);
            std::vector<std::uint16_t>& v = vals[std::size_t(side * tables + tb)];
            if (i >= v.size())
                throw std::runtime_error("index outside the sub-table");
            // Plies of a lost code are even, so the halving is exact: code 6 is 4 plies and stores
            // 2. Being mated already, code 2, stores 0.
            const std::uint16_t value = dtm_is_loss(c) ? std::uint16_t(dtm_plies(c) / 2) : 0;
            // Symmetric placements share an index and must give the same stored value. Only that
            // value is compared, so a win and a draw, both 0, do not count as a conflict.
            if (v[i] != Unset && v[i] != value)
                ++conflicts;
            v[i] = value;
        }
        if (conflicts)
            throw std::runtime_error(std::to_string(conflicts) + " placements disagree");
        // Has to happen before encoding, because the marker lies outside encode_side's counters.
        for (auto& v : vals)
            std::replace(v.begin(), v.end(), Unset, std::uint16_t(0));

        // Value maps: per side a list of its distinct values (list 0; list 1 stays empty), and
        // the symbols number them.
        std::vector<std::uint8_t> maps;
        if (valueMaps)
            for (int tb = 0; tb < tables; ++tb)
                for (int side = 0; side < sides; ++side) {
                    std::vector<std::uint16_t>& v = vals[std::size_t(side * tables + tb)];
                    std::vector<std::uint16_t> list(v);
                    std::sort(list.begin(), list.end());
                    list.erase(std::unique(list.begin(), list.end()), list.end());
                    // The list is sorted, so the position found is the symbol: with values 0, 3, 7
                    // a 7 becomes 2, and the map reads 3, 0, 3, 7 followed by an empty second
                    // list.
                    for (auto& x : v)
                        x = std::uint16_t(std::lower_bound(list.begin(), list.end(), x)
                                          - list.begin());
                    put_le16(maps, std::uint32_t(list.size()));
                    for (std::uint16_t x : list)
                        put_le16(maps, x);
                    put_le16(maps, 0);
                }

        std::vector<Side> enc(vals.size());
        for (std::size_t i = 0; i < vals.size(); ++i)
            enc[i] = encode_side(vals[i]);

        std::vector<std::uint8_t> out;
        put_le32(out, DtmMagic);
        out.push_back(std::uint8_t((split ? 1 : 0) | (valueMaps ? 0 : 4)));  // split, no maps
        for (int tb = 0; tb < tables; ++tb)
            out.insert(out.end(), block.begin(), block.end());
        if (out.size() & 1)
            out.push_back(0);
        // Visits the sides in file order, the same order in which the maps were built, so the n-th
        // header, map, index and block list all belong to one side.
        auto each = [&](auto&& f) {
            for (int tb = 0; tb < tables; ++tb)
                for (int side = 0; side < sides; ++side)
                    f(enc[std::size_t(side * tables + tb)]);
        };
        each([&](const Side& s) { out.insert(out.end(), s.header.begin(), s.header.end()); });
        out.insert(out.end(), maps.begin(), maps.end());
        each([&](const Side& s) { out.insert(out.end(), s.index.begin(), s.index.end()); });
        each([&](const Side& s) { out.insert(out.end(), s.sizes.begin(), s.sizes.end()); });
        each([&](const Side& s) {
            // Rounds up to a 64-byte boundary, for example 1000 to 1024. Blocks are 256 bytes, so
            // after the first padding later sides start aligned anyway.
            out.resize((out.size() + 63) & ~std::size_t(63), 0);
            out.insert(out.end(), s.data.begin(), s.data.end());
        });
        // The size rule: 16 more than a multiple of 64 (and room for the decoder's read-ahead).
        out.resize(out.size() + (16 + 64 - out.size() % 64) % 64, 0);

        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f)
            throw std::runtime_error("cannot create " + path);
        const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
        // fclose comes first in the condition so that the file is closed after a short write too;
        // it also reports errors that appear only when buffered bytes are flushed.
        if (std::fclose(f) != 0 || !ok)
            throw std::runtime_error("cannot write " + path);
        return out.size();
    } catch (const std::exception& e) {
        // error may be null, in which case the returned 0 is the only sign of failure.
        if (error)
            *error = t.name + ": " + e.what();
        return 0;
    }
}
