/*
 * Builds move lists from bitboards: each generator writes moves from the given pointer on and
 * returns the new end, so calls can be chained into one array. The public generators choose a Gen
 * value and a set of target squares, and templates on colour and Gen do the rest. Their moves may
 * still leave the own king attacked; generate_legal filters those out. The perft functions walk
 * the tree with the legal lists, stacking the moves of each deeper ply behind those of its parent
 * through listEnd.
 */
#include "movegen.h"

#include <initializer_list>


namespace {

// Captures and Quiets split the NonEvasions moves between them without overlap, so a change to one
// needs its counterpart in the other. Evasions expects the side to move to be in check.
enum class Gen { Captures, Quiets, NonEvasions, QuietChecks, Evasions };

template <Color Us>
constexpr Bitboard shift_up_of(Bitboard b) { return Us == WHITE ? b << 8 : b >> 8; }
// Up-right: towards file h for White, towards file a for Black.
template <Color Us>
constexpr Bitboard shift_up_right(Bitboard b) {
    // The mask drops pawns that would wrap round the edge: a white pawn on h2, square 15, plus 9
    // would land on 24, which is a4.
    return Us == WHITE ? (b & ~FileHBB) << 9 : (b & ~FileABB) >> 9;
}
template <Color Us>
constexpr Bitboard shift_up_left(Bitboard b) {
    return Us == WHITE ? (b & ~FileABB) << 7 : (b & ~FileHBB) >> 7;
}

template <Gen G>
ExtMove* make_promotions(ExtMove* list, Square from, Square to, Square ksq) {
    // ksq is the enemy king, so this tells whether a new knight on the promotion square gives
    // check.
    bool knightChecks = (PseudoAttacks[KNIGHT][to] & SquareBB[ksq]) != 0;
    auto add = [&](PieceType pt) {
        (list++)->move = make_special_move(MOVE_PROMOTION, from, to, pt);
    };
    if constexpr (G == Gen::Captures) {
        // A queen promotion belongs to this stage even when the pawn only pushes, and so does a
        // knight promotion that checks.
        add(QUEEN);
        if (knightChecks)
            add(KNIGHT);
    } else if constexpr (G == Gen::Quiets) {
        // Adds what the Captures stage left out, including under-promotions that capture.
        add(ROOK);
        add(BISHOP);
        if (!knightChecks)
            add(KNIGHT);
    } else if constexpr (G == Gen::NonEvasions || G == Gen::Evasions) {
        add(QUEEN);
        // Both branches add the same four moves; a checking knight merely moves up to second
        // place.
        if (knightChecks) {
            add(KNIGHT);
            add(ROOK);
            add(BISHOP);
        } else {
            add(ROOK);
            add(BISHOP);
            add(KNIGHT);
        }
    }
    return list;
}

template <Color Us, Gen G>
ExtMove* generate_pawn_moves(const Position& pos, ExtMove* list, Bitboard target) {
    constexpr Color Them = Us ^ 1;
    constexpr int Up = Us == WHITE ? 8 : -8;
    constexpr int UpRight = Us == WHITE ? 9 : -9;
    constexpr int UpLeft = Us == WHITE ? 7 : -7;
    constexpr Bitboard Rank7 = Us == WHITE ? rank_bb(RANK_7) : rank_bb(RANK_2);
    constexpr Bitboard Rank3 = Us == WHITE ? rank_bb(RANK_3) : rank_bb(RANK_6);

    const PlyState* st = pos.st;
    Bitboard pawns = pieces_cp(pos, Us, PAWN);
    Bitboard pawnsOn7 = pawns & Rank7;
    // Pawns one step from promotion are kept apart, so that no plain move reaches the last rank
    // without a promotion piece.
    Bitboard others = pawns & ~Rank7;
    Bitboard empty = ~pieces(pos);
    // For Evasions the target holds the checker and the squares between, so this leaves only the
    // checker.
    Bitboard enemies = G == Gen::Evasions ? pieces_c(pos, Them) & target
                                          : G == Gen::Captures ? target : pieces_c(pos, Them);
    Square ksq = king_square(pos, Them);

    // Single and double pushes.
    if constexpr (G != Gen::Captures) {
        Bitboard b1 = shift_up_of<Us>(others) & empty;
        // Double pushes grow out of single pushes that reached the third rank. This must precede
        // the evasion mask, because a double push can block a check where the single one does not.
        Bitboard b2 = shift_up_of<Us>(b1 & Rank3) & empty;
        if constexpr (G == Gen::Evasions) {
            b1 &= target;
            b2 &= target;
        }
        if constexpr (G == Gen::QuietChecks) {
            // The squares an enemy pawn on ksq would attack are those from which our pawns attack
            // ksq.
            b1 &= PawnAttacks[Them][ksq];
            b2 &= PawnAttacks[Them][ksq];
            Bitboard dcCandidates = st->kingBlockers[Them] & pieces_c(pos, Us);
            // A pawn on the king's file stays on it when pushed and uncovers nothing. On a rank or
            // diagonal through the king, a push opens the line.
            Bitboard dc = others & dcCandidates & ~FileBB[file_of(ksq)];
            if (dc) {
                Bitboard dc1 = shift_up_of<Us>(dc) & empty;
                Bitboard dc2 = shift_up_of<Us>(dc1 & Rank3) & empty;
                // Merging the sets keeps a push that checks both directly and by discovery from
                // being listed twice.
                b1 |= dc1;
                b2 |= dc2;
            }
        }
        while (b1) {
            Square to = pop_lsb(b1);
            (list++)->move = make_move(to - Up, to);
        }
        while (b2) {
            Square to = pop_lsb(b2);
            (list++)->move = make_move(to - Up - Up, to);
        }
    }

    // Promotions.
    if constexpr (G != Gen::QuietChecks) {
        // A promotion can answer a check only if the target touches an end rank. The test is
        // coarse; the masks below settle each square.
        if (pawnsOn7 && (G != Gen::Evasions || (target & (Rank1BB | Rank8BB)))) {
            Bitboard b1 = shift_up_right<Us>(pawnsOn7) & enemies;
            Bitboard b2 = shift_up_left<Us>(pawnsOn7) & enemies;
            Bitboard b3 = shift_up_of<Us>(pawnsOn7) & empty;
            if constexpr (G == Gen::Evasions)
                b3 &= target;
            while (b1) {
                Square to = pop_lsb(b1);
                // The origin is found by undoing the shift: for White, a capture on 61 comes from
                // 61 - 9 = 52.
                list = make_promotions<G>(list, to - UpRight, to, ksq);
            }
            while (b2) {
                Square to = pop_lsb(b2);
                list = make_promotions<G>(list, to - UpLeft, to, ksq);
            }
            while (b3) {
                Square to = pop_lsb(b3);
                list = make_promotions<G>(list, to - Up, to, ksq);
            }
        }
    }

    // Captures, then en passant.
    if constexpr (G == Gen::Captures || G == Gen::NonEvasions || G == Gen::Evasions) {
        Bitboard b1 = shift_up_right<Us>(others) & enemies;
        Bitboard b2 = shift_up_left<Us>(others) & enemies;
        while (b1) {
            Square to = pop_lsb(b1);
            (list++)->move = make_move(to - UpRight, to);
        }
        while (b2) {
            Square to = pop_lsb(b2);
            (list++)->move = make_move(to - UpLeft, to);
        }
        // Zero can mean none, since a real en passant square lies on the third or sixth rank.
        Square ep = st->epSquare;
        if (ep) {
            // As an evasion, only when the pawn that just made the double push gives check.
            if (G == Gen::Evasions && !(target & SquareBB[ep - Up]))
                return list;
            // The attack is read backwards: our capturing pawns stand where an enemy pawn on ep
            // would attack.
            Bitboard b = others & PawnAttacks[Them][ep];
            while (b)
                (list++)->move = make_special_move(MOVE_EN_PASSANT, pop_lsb(b), ep);
        }
    }
    return list;
}

template <PieceType Pt, bool Checks>
ExtMove* generate_piece_moves(const Position& pos, ExtMove* list, Color us, Bitboard target) {
    // The squares end with NO_SQUARE, so a colour without this piece adds nothing.
    const std::uint8_t* sq = piece_list(pos, make_piece(us, Pt));
    Bitboard dcCandidates = Checks ? pos.st->kingBlockers[us ^ 1] & pieces_c(pos, us) : 0;
    for (Square from = *sq; from != NO_SQUARE; from = *++sq) {
        if constexpr (Checks) {
            // generate_quiet_checks has already listed every quiet move of this blocker, so going
            // on would duplicate them.
            if (dcCandidates & SquareBB[from])
                continue;
        }
        Bitboard b = attacks_of(Pt, from, pieces(pos)) & target;
        if constexpr (Checks)
            b &= pos.st->checkSquares[Pt];
        while (b)
            (list++)->move = make_move(from, pop_lsb(b));
    }
    return list;
}

template <Color Us, Gen G>
ExtMove* generate_all(const Position& pos, ExtMove* list, Bitboard target) {
    constexpr bool Checks = G == Gen::QuietChecks;
    list = generate_pawn_moves<Us, G>(pos, list, target);
    list = generate_piece_moves<KNIGHT, Checks>(pos, list, Us, target);
    list = generate_piece_moves<BISHOP, Checks>(pos, list, Us, target);
    list = generate_piece_moves<ROOK, Checks>(pos, list, Us, target);
    list = generate_piece_moves<QUEEN, Checks>(pos, list, Us, target);

    // King moves are left out where the caller makes them: generate_evasions lists them all, and
    // generate_quiet_checks lists those that uncover a check, as a king cannot attack the other
    // king itself.
    if constexpr (G != Gen::QuietChecks && G != Gen::Evasions) {
        Square ksq = king_square(pos, Us);
        Bitboard b = PseudoAttacks[KING][ksq] & target;
        while (b)
            (list++)->move = make_move(ksq, pop_lsb(b));
        if constexpr (G != Gen::Captures) {
            constexpr int OO = Us == WHITE ? WHITE_OO : BLACK_OO;
            constexpr int OOO = Us == WHITE ? WHITE_OOO : BLACK_OOO;
            // Castling is stored as the king moving to its rook's square. Only the emptiness of
            // the path is tested here, not whether the king crosses an attacked square.
            int cr = pos.st->castlingRights;
            if (cr & (OO | OOO)) {
                for (int right : {OO, OOO})
                    if ((cr & right) && !(pos.castlingPath[right] & pieces(pos)))
                        (list++)->move = make_special_move(MOVE_CASTLING, ksq,
                                                           pos.castlingRookSquare[right]);
            }
        }
    }
    return list;
}

template <Gen G>
ExtMove* generate(const Position& pos, ExtMove* list) {
    Color us = pos.sideToMove;
    Bitboard target = G == Gen::Captures ? pieces_c(pos, us ^ 1)
                      : G == Gen::Quiets ? ~pieces(pos)
                                         : ~pieces_c(pos, us);
    return us == WHITE ? generate_all<WHITE, G>(pos, list, target)
                       : generate_all<BLACK, G>(pos, list, target);
}

std::uint64_t perft_helper(Position& pos, int depth) {
    std::uint64_t nodes = 0;
    // Starts where the parent's moves end, so the parent's list survives while its loop still
    // runs. The parent must have set listEnd before do_move, and depth must be at least 2.
    ExtMove* begin = (pos.st - 1)->listEnd;
    ExtMove* end = generate_legal(pos, begin);
    pos.st->listEnd = end;
    for (ExtMove* m = begin; m < end; ++m) {
        do_move(pos, m->move, gives_check(pos, m->move));
        if (depth == 2) {
            // The last ply is counted without playing its moves. They are written past end as
            // scratch, and the next sibling overwrites them.
            nodes += std::uint64_t(generate_legal(pos, end) - end);
        } else
            nodes += perft_helper(pos, depth - 1);
        undo_move(pos, m->move);
    }
    return nodes;
}

}  // namespace

ExtMove* generate_captures(const Position& pos, ExtMove* list) {
    return generate<Gen::Captures>(pos, list);
}
ExtMove* generate_quiets(const Position& pos, ExtMove* list) {
    return generate<Gen::Quiets>(pos, list);
}
ExtMove* generate_non_evasions(const Position& pos, ExtMove* list) {
    return generate<Gen::NonEvasions>(pos, list);
}

ExtMove* generate_quiet_checks(const Position& pos, ExtMove* list) {
    Color us = pos.sideToMove;
    Square eksq = king_square(pos, us ^ 1);
    Bitboard dc = pos.st->kingBlockers[us ^ 1] & pieces_c(pos, us);
    Bitboard empty = ~pieces(pos);
    // Discovered checks by pieces other than pawns.
    while (dc) {
        Square from = pop_lsb(dc);
        PieceType pt = type_of(pos.board[from]);
        // generate_pawn_moves adds the discovered checks by pawns, double pushes included.
        if (pt == PAWN)
            continue;
        Bitboard b = attacks_of(pt, from, pieces(pos)) & empty;
        // A king uncovers the check only by leaving the line, so squares aligned with the enemy
        // king are dropped.
        if (pt == KING)
            b &= ~PseudoAttacks[QUEEN][eksq];
        while (b)
            (list++)->move = make_move(from, pop_lsb(b));
    }
    return us == WHITE ? generate_all<WHITE, Gen::QuietChecks>(pos, list, empty)
                       : generate_all<BLACK, Gen::QuietChecks>(pos, list, empty);
}

ExtMove* generate_evasions(const Position& pos, ExtMove* list) {
    Color us = pos.sideToMove;
    Square ksq = king_square(pos, us);
    Bitboard checkersBB = pos.st->checkers;
    Bitboard sliderLines = 0;
    for (Bitboard s = checkersBB & ~pieces_pp(pos, PAWN, KNIGHT); s;) {
        Square c = pop_lsb(s);
        // Bars the king from the checking line but lets it take the checker. With the king on e4
        // and a rook on e8, e3 looks free only because the king itself shields it.
        sliderLines |= LineBB[ksq][c] ^ SquareBB[c];
    }
    Bitboard b = PseudoAttacks[KING][ksq] & ~pieces_c(pos, us) & ~sliderLines;
    while (b)
        (list++)->move = make_move(ksq, pop_lsb(b));
    // Against two checkers no single block or capture helps, so only king moves remain.
    if (more_than_one(checkersBB))
        return list;
    Square checker = lsb(checkersBB);
    // The other pieces must block between king and checker or capture the checker.
    Bitboard target = BetweenBB[ksq][checker] | SquareBB[checker];
    return us == WHITE ? generate_all<WHITE, Gen::Evasions>(pos, list, target)
                       : generate_all<BLACK, Gen::Evasions>(pos, list, target);
}

ExtMove* generate_legal(const Position& pos, ExtMove* list) {
    Color us = pos.sideToMove;
    Bitboard pinned = pos.st->kingBlockers[us] & pieces_c(pos, us);
    Square ksq = king_square(pos, us);
    ExtMove* end = pos.st->checkers ? generate_evasions(pos, list)
                                    : generate_non_evasions(pos, list);
    for (ExtMove* cur = list; cur < end;) {
        Move m = cur->move;
        // The costly test is limited to moves that can expose the king: its own, castling
        // included; en passant, which clears two squares at once; and every move while some piece
        // is pinned.
        bool test = pinned || move_from(m) == ksq || move_kind(m) == MOVE_EN_PASSANT;
        // An illegal move is replaced by the last one and cur stays put, so the moved entry is
        // tested next. The list order is therefore not kept.
        if (test && !is_legal(pos, m))
            cur->move = (--end)->move;
        else
            ++cur;
    }
    return end;
}

std::uint64_t perft(Position& pos, int depth, PerftReport report) {
    std::uint64_t total = 0;
    ExtMove* begin = pos.moveList;
    ExtMove* end = generate_legal(pos, begin);
    pos.st->listEnd = end;
    for (ExtMove* m = begin; m < end; ++m) {
        std::uint64_t count;
        // At depth 1 each legal move counts as one. From the starting position that gives 20, and
        // at depth 2 each of those 20 moves has 20 replies, which makes 400.
        if (depth < 2)
            count = 1;
        else {
            do_move(pos, m->move, gives_check(pos, m->move));
            count = depth == 2 ? std::uint64_t(generate_legal(pos, end) - end)
                               : perft_helper(pos, depth - 1);
            undo_move(pos, m->move);
        }
        // Runs after undo_move, so the callback sees the root position in which the move is still
        // to be played.
        if (report)
            report(pos, m->move, count);
        total += count;
    }
    return total;
}
