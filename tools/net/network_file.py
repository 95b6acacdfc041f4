"""The engine's network file: its layout, writer and reader, without torch or numpy.

The numbers of the layout (features per king square, layer sizes, hash words, file size) are
the engine's own: they are read from the trainer's C++ library (libmarlune_features.so, built
from the engine's headers), never written down here. The library is looked for in
MARLUNE_FEATURES, then in the release build of this tree; a missing library ends the program
with one line that says how to build it.

File: three little-endian uint32 words (version, hash, description length), the description,
then the fields of LAYOUT in order: a layer hash word or an integer array. Hidden weights are
output-major: row j of h1_w ([HIDDEN][2 * FT_OUTPUTS]) holds the weights of output j.
"""
import array
import ctypes
import os
import struct
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_LIBRARY = os.path.join(_HERE, "..", "..", "build", "release", "libmarlune_features.so")
BUILD_HINT = "cmake --preset release && cmake --build --preset release --target marlune_features"

# Little-endian dtype text of each array type, and its array-module code and item size.
_CODES = {"<i2": ("h", 2), "<i4": ("i", 4), "i1": ("b", 1)}


def library_path():
    return os.environ.get("MARLUNE_FEATURES") or DEFAULT_LIBRARY


def open_library(path=None):
    """The feature library with the argument and result types of its functions set."""
    path = path or library_path()
    if not os.path.exists(path):
        raise SystemExit(f"no feature library {path}; build it with: {BUILD_HINT}")
    lib = ctypes.CDLL(os.path.abspath(path))
    lib.mf_constant.restype = ctypes.c_int64
    lib.mf_constant.argtypes = [ctypes.c_char_p]
    lib.mf_init.restype = None
    lib.mf_max_active.restype = ctypes.c_int
    lib.mf_record_of_fen.restype = ctypes.c_int
    lib.mf_record_of_fen.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    return lib


CONSTANT_NAMES = ("features_per_king", "ft_inputs", "ft_outputs", "hidden", "max_active",
                  "net_file_size", "net_version", "net_hash", "description_length", "ft_hash",
                  "layer_hash", "record_size")


def read_constants(lib):
    values = {}
    for name in CONSTANT_NAMES:
        v = lib.mf_constant(name.encode())
        if v < 0:
            raise SystemExit(f"feature library {library_path()}: no constant {name}; rebuild it")
        values[name] = v
    return values


_LIB = open_library()
_C = read_constants(_LIB)
FEATURES_PER_KING = _C["features_per_king"]
FT_INPUTS = _C["ft_inputs"]
FT_OUTPUTS = _C["ft_outputs"]
HIDDEN = _C["hidden"]
MAX_ACTIVE = _C["max_active"]
NET_FILE_SIZE = _C["net_file_size"]
NET_VERSION = _C["net_version"]
NET_HASH = _C["net_hash"]
DESCRIPTION_LENGTH = _C["description_length"]
FT_HASH = _C["ft_hash"]
LAYER_HASH = _C["layer_hash"]
RECORD_SIZE = _C["record_size"]
HEADER_SIZE = 12

LAYOUT = (
    FT_HASH,
    ("ft_b", "<i2", FT_OUTPUTS),
    ("ft_w", "<i2", FT_INPUTS * FT_OUTPUTS),
    LAYER_HASH,
    ("h1_b", "<i4", HIDDEN),
    ("h1_w", "i1", HIDDEN * 2 * FT_OUTPUTS),
    ("h2_b", "<i4", HIDDEN),
    ("h2_w", "i1", HIDDEN * HIDDEN),
    ("o_b", "<i4", 1),
    ("o_w", "i1", HIDDEN),
)


def layout_size():
    size = HEADER_SIZE + DESCRIPTION_LENGTH
    for field in LAYOUT:
        size += 4 if isinstance(field, int) else field[2] * _CODES[field[1]][1]
    return size


def check_library(lib):
    """The library lib (another build of the feature library) has this module's layout."""
    got = read_constants(lib)
    if got != _C:
        diff = ", ".join(f"{k} {got[k]} (expected {_C[k]})" for k in _C if got[k] != _C[k])
        raise SystemExit(f"feature library differs from {library_path()}: {diff}")


# The layout is checked once, at import: its fields fill exactly the engine's file size.
if layout_size() != NET_FILE_SIZE:
    raise SystemExit(f"network layout of {layout_size()} bytes, the engine's file has "
                     f"{NET_FILE_SIZE}: update LAYOUT in {__file__}")


def description_bytes(text):
    raw = text.encode("ascii", "replace")[:DESCRIPTION_LENGTH]
    return raw + b" " * (DESCRIPTION_LENGTH - len(raw))


def _field_bytes(name, dtype, count, values):
    if hasattr(values, "astype"):  # a numpy array: converted in one step
        flat = values.reshape(-1)
        if flat.size != count:
            raise SystemExit(f"internal error: {name} has {flat.size} values, not {count}")
        return flat.astype(dtype).tobytes()
    code, _ = _CODES[dtype]
    a = array.array(code, values)
    if len(a) != count:
        raise SystemExit(f"internal error: {name} has {len(a)} values, not {count}")
    if sys.byteorder == "big":
        a.byteswap()
    return a.tobytes()


def network_bytes(arrays, description):
    """The file image: arrays maps each field name of LAYOUT to its integers (a numpy array or
    any sequence; "o_b" may be a plain integer)."""
    parts = [struct.pack("<III", NET_VERSION, NET_HASH, DESCRIPTION_LENGTH),
             description_bytes(description)]
    for field in LAYOUT:
        if isinstance(field, int):
            parts.append(struct.pack("<I", field))
            continue
        name, dtype, count = field
        values = arrays[name]
        if isinstance(values, int):
            values = [values]
        parts.append(_field_bytes(name, dtype, count, values))
    data = b"".join(parts)
    if len(data) != NET_FILE_SIZE:
        raise SystemExit(f"internal error: network image of {len(data)} bytes")
    return data


def write_network(path, arrays, description):
    """Writes the file through a temporary beside it, so a reader never sees half a file."""
    data = network_bytes(arrays, description)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def read_fields(path):
    """A network file's description and its fields, each as (dtype, count, bytes); ends the
    program with one line when the file is not a network file of this layout."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) != NET_FILE_SIZE:
        raise SystemExit(f"{path}: {len(data)} bytes, not a network file of {NET_FILE_SIZE}")
    version, net_hash, length = struct.unpack_from("<III", data, 0)
    if (version, net_hash, length) != (NET_VERSION, NET_HASH, DESCRIPTION_LENGTH):
        raise SystemExit(f"{path}: wrong identification words")
    pos = HEADER_SIZE
    description = data[pos:pos + length].decode("ascii", "replace").rstrip()
    pos += length
    fields = {}
    for field in LAYOUT:
        if isinstance(field, int):
            (w,) = struct.unpack_from("<I", data, pos)
            if w != field:
                raise SystemExit(f"{path}: wrong layer hash at byte {pos}")
            pos += 4
            continue
        name, dtype, count = field
        size = count * _CODES[dtype][1]
        fields[name] = (dtype, count, data[pos:pos + size])
        pos += size
    return description, fields


def field_values(dtype, raw):
    """The integers of a field's bytes, as an array-module array."""
    a = array.array(_CODES[dtype][0])
    a.frombytes(raw)
    if sys.byteorder == "big":
        a.byteswap()
    return a


def record_of_fen(fen):
    """The data generator's record of a FEN's position, built by the engine's own encoder."""
    buf = ctypes.create_string_buffer(RECORD_SIZE)
    if not _LIB.mf_record_of_fen(fen.encode(), buf):
        raise ValueError(f"no record of {fen}")
    return bytes(buf.raw)


_LIB.mf_init()
