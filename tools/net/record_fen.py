"""The FEN of a training record (layout in tools/net/training_data.h); castling and en passant
are not recorded, so they are left out."""

PIECES = " PNBRQK  pnbrqk"


def record_fen(rec):
    occ = int.from_bytes(bytes(rec[:8]), "little")
    board = ["."] * 64
    k = 0
    for sq in range(64):
        if occ >> sq & 1:
            code = (rec[8 + k // 2] >> (4 * (k % 2))) & 15
            board[sq] = PIECES[code]
            k += 1
    rows = []
    for rank in range(7, -1, -1):
        row, empty = "", 0
        for f in range(8):
            c = board[rank * 8 + f]
            if c == ".":
                empty += 1
            else:
                row += (str(empty) if empty else "") + c
                empty = 0
        rows.append(row + (str(empty) if empty else ""))
    ply = int(rec[28]) | int(rec[29]) << 8
    stm = "b" if rec[27] else "w"
    return f"{'/'.join(rows)} {stm} - - {int(rec[30])} {ply // 2 + 1}"
