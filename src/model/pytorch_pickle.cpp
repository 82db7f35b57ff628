/*
 * Reads a PyTorch checkpoint saved as a zip archive and turns its top-level tensors into float32
 * arrays. load_file finds data.pkl and hands its bytes to Unpickler, a small stack machine that
 * builds a tree of Obj values and calls no Python code. Tensors in that tree are mere
 * descriptions: a storage key, offset, shape and strides. Once the tree is complete, load_file
 * reads each storage a tensor names, converts its elements with convert and copies them out in
 * row-major order. Failures travel back as LoadError values through std::expected, and the first
 * one ends the load.
 */
#include "model/pytorch_pickle.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qvz::pytorch_pickle {

namespace {

using tensor_set::ElementType;

// Bounds that keep a forged file from exhausting memory.
constexpr uint64_t kMaxPickleBytes = 64ull << 20;
// Compared after each opcode in run. An opcode adds at most one object to the stack, so the stack
// is one over the limit at most when this trips.
constexpr size_t kMaxStack = 1 << 20;

// The last field stays empty because no tensor is known at this point; load_file's tensor_error
// fills it with the tensor's name.
LoadError fail(std::string message) { return LoadError{"pickle", std::move(message), {}}; }

// Element type of the stored bytes, not of the result, which is float32 for all of them.
enum class StorageKind { F32, F16, BF16, F64, I64, I32, U8, I8, Bool };

// Declared ahead because Obj holds pointers to its own type.
struct Obj;
using ObjPtr = std::shared_ptr<Obj>;

// One struct for all values the pickle can produce; `kind` says which of the other fields mean
// anything. Objects are shared, not copied, between the stack, the memo and their containers, so a
// dict memoized while empty shows its later entries through every reference.
struct Obj {
    // Mark is no value but the stack sentinel pushed by '('. Storage carries just a key and an
    // element type; its bytes are read later by load_file.
    enum class Kind { None, Bool, Int, Float, Str, Tuple, List, Dict, Global, Storage, Tensor, Mark };
    Kind kind = Kind::None;
    // Int value, or 0 and 1 for Bool.
    int64_t i = 0;
    double f = 0.0;
    std::string s;                                // Str; Global "module.name"; Storage key
    std::vector<ObjPtr> items;                    // Tuple, List
    // Pairs are appended without looking for an equal key, so a repeated key stays as a second
    // pair.
    std::vector<std::pair<ObjPtr, ObjPtr>> dict;  // Dict, in insertion order
    StorageKind storage = StorageKind::F32;       // Storage, Tensor
    std::string storage_key;                      // Tensor
    int64_t offset = 0;                           // Tensor: storage offset in elements
    // Strides count elements, not bytes. Both vectors have the same length, which reduce checks
    // before it builds a Tensor.
    std::vector<int64_t> shape, stride;           // Tensor
};

// Fields other than `kind` keep their defaults, so make(Dict) is an empty dict and make(Tuple) is
// the empty tuple.
ObjPtr make(Obj::Kind k) {
    auto o = std::make_shared<Obj>();
    o->kind = k;
    return o;
}

// Takes the joined "module.name". An empty result also tells allowed_global that the name is no
// storage type, so a new entry in this table widens what the pickle may refer to.
std::optional<StorageKind> storage_kind(std::string_view name) {
    static const std::map<std::string_view, StorageKind> kinds = {
        {"torch.FloatStorage", StorageKind::F32},   {"torch.HalfStorage", StorageKind::F16},
        {"torch.BFloat16Storage", StorageKind::BF16}, {"torch.DoubleStorage", StorageKind::F64},
        {"torch.LongStorage", StorageKind::I64},    {"torch.IntStorage", StorageKind::I32},
        {"torch.ByteStorage", StorageKind::U8},     {"torch.CharStorage", StorageKind::I8},
        {"torch.BoolStorage", StorageKind::Bool}};
    const auto it = kinds.find(name);
    if (it == kinds.end()) return std::nullopt;
    return it->second;
}

// Bytes per element; the default covers U8, I8 and Bool. load_file divides by this, so it must
// never be zero.
size_t storage_elem_size(StorageKind k) {
    switch (k) {
        case StorageKind::F64:
        case StorageKind::I64: return 8;
        case StorageKind::F32:
        case StorageKind::I32: return 4;
        case StorageKind::F16:
        case StorageKind::BF16: return 2;
        default: return 1;
    }
}

// Matches the whole joined name exactly. Allowing a name here does not make it callable: reduce
// needs its own branch for it, and the storage types pass here merely to serve as type tags in
// persistent ids.
bool allowed_global(const std::string& name) {
    return name == "collections.OrderedDict" || name == "torch._utils._rebuild_tensor_v2" ||
           name == "torch._utils._rebuild_parameter" || storage_kind(name).has_value();
}

// Stack machine for the pickle opcodes that tensor checkpoints use. Each step reads one opcode's
// arguments at pos_ and changes the stack or the memo. The input is viewed, not copied, so it must
// outlive run; the resulting objects own their strings and do not depend on it.
class Unpickler {
public:
    explicit Unpickler(std::string_view data) : d_(data) {}

    // Executes opcodes until STOP and returns the top of the stack. Other objects may still lie
    // below it, and its kind is left for the caller to check.
    std::expected<ObjPtr, LoadError> run() {
        while (true) {
            if (pos_ >= d_.size()) return std::unexpected(fail("pickle 数据意外结束"));
            // Opcodes from 0x80 up would be negative where char is signed and would miss their
            // case labels, hence the cast.
            const auto op = static_cast<unsigned char>(d_[pos_++]);
            if (op == '.') {  // STOP
                if (stack_.empty()) return std::unexpected(fail("pickle 栈为空"));
                return stack_.back();
            }
            if (auto r = step(op); !r) return std::unexpected(r.error());
            if (stack_.size() > kMaxStack) return std::unexpected(fail("pickle 栈过深"));
        }
    }

private:
    // pos_ never passes the end of d_, so the subtraction cannot wrap. Testing pos_ + n instead
    // could overflow, since BINUNICODE8 passes a 64-bit length taken from the file.
    std::expected<void, LoadError> need(size_t n) {
        if (d_.size() - pos_ < n) return std::unexpected(fail("pickle 数据意外结束"));
        return {};
    }
    // The caller must have checked need(n), and n may be at most 8. Bytes 01 02 give 0x0201, which
    // is 513; n of 0 gives 0 and reads nothing.
    uint64_t read_le(size_t n) {
        uint64_t v = 0;
        for (size_t k = 0; k < n; ++k) v |= static_cast<uint64_t>(static_cast<unsigned char>(d_[pos_ + k])) << (8 * k);
        pos_ += n;
        return v;
    }
    // A Mark counts as the bottom of the stack, so an opcode cannot take operands from outside the
    // group that is still open.
    std::expected<ObjPtr, LoadError> pop() {
        if (stack_.empty() || stack_.back()->kind == Obj::Kind::Mark) {
            return std::unexpected(fail("pickle 栈下溢"));
        }
        ObjPtr o = stack_.back();
        stack_.pop_back();
        return o;
    }
    // Returns what was pushed since the last Mark and drops the Mark too. Afterwards the object
    // below the Mark is on top, which is where APPENDS and SETITEMS look for their target. A Mark
    // directly on top gives an empty vector.
    std::expected<std::vector<ObjPtr>, LoadError> pop_to_mark() {
        std::vector<ObjPtr> out;
        while (!stack_.empty() && stack_.back()->kind != Obj::Kind::Mark) {
            out.push_back(stack_.back());
            stack_.pop_back();
        }
        if (stack_.empty()) return std::unexpected(fail("pickle 缺少 MARK"));
        stack_.pop_back();
        // Popping collects the items last to first; keys and values would swap places without
        // this.
        std::reverse(out.begin(), out.end());
        return out;
    }
    // Expects pos_ just behind the length field. The bytes are copied as they are, with no check
    // of their encoding.
    std::expected<void, LoadError> push_string(size_t len) {
        if (auto r = need(len); !r) return r;
        auto o = make(Obj::Kind::Str);
        o->s.assign(d_.substr(pos_, len));
        pos_ += len;
        stack_.push_back(std::move(o));
        return {};
    }
    // The one place that creates Global objects, so any Global met later in reduce or BINPERSID
    // has already passed allowed_global.
    std::expected<void, LoadError> push_global(std::string module, std::string name) {
        std::string full = module + "." + name;
        if (!allowed_global(full)) {
            return std::unexpected(fail(fmt::format("拒绝不允许的全局对象 {}", full)));
        }
        auto o = make(Obj::Kind::Global);
        o->s = std::move(full);
        stack_.push_back(std::move(o));
        return {};
    }
    // Stores a reference to the top object and leaves it on the stack; an existing key is
    // overwritten.
    std::expected<void, LoadError> memo_put(uint64_t key) {
        if (stack_.empty()) return std::unexpected(fail("pickle 栈为空"));
        memo_[key] = stack_.back();
        return {};
    }
    // Pushes the same object again rather than a copy, so changes made through one reference are
    // seen through the others.
    std::expected<void, LoadError> memo_get(uint64_t key) {
        const auto it = memo_.find(key);
        if (it == memo_.end()) return std::unexpected(fail("pickle memo 键不存在"));
        stack_.push_back(it->second);
        return {};
    }
    // Replaces the top n objects with one tuple in their original order: with n = 2 the stack x,
    // a, b becomes x, (a, b).
    std::expected<void, LoadError> tuple_of(size_t n) {
        if (stack_.size() < n) return std::unexpected(fail("pickle 栈下溢"));
        auto t = make(Obj::Kind::Tuple);
        t->items.assign(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
        for (const ObjPtr& x : t->items) {
            // A Mark among the n objects means the tuple would reach beyond the open group. It is
            // found before the stack is shortened.
            if (x->kind == Obj::Kind::Mark) return std::unexpected(fail("pickle 栈下溢"));
        }
        stack_.resize(stack_.size() - n);
        stack_.push_back(std::move(t));
        return {};
    }
    // `kv` alternates key and value, so an odd count is refused. The dict itself stays on the
    // stack for the opcodes that follow.
    std::expected<void, LoadError> set_items(const ObjPtr& target, std::vector<ObjPtr> kv) {
        if (target->kind != Obj::Kind::Dict || kv.size() % 2 != 0) {
            return std::unexpected(fail("SETITEMS 的目标不是字典"));
        }
        for (size_t k = 0; k < kv.size(); k += 2) target->dict.emplace_back(kv[k], kv[k + 1]);
        return {};
    }

    // Bool is accepted as 0 or 1, as Python treats it as an integer.
    static std::optional<int64_t> as_int(const ObjPtr& o) {
        if (o->kind == Obj::Kind::Int || o->kind == Obj::Kind::Bool) return o->i;
        return std::nullopt;
    }
    // Reads a shape or stride. Negative entries are refused, which lets load_file cast them to
    // unsigned; the empty tuple of a scalar tensor gives an empty vector, not a failure.
    static std::optional<std::vector<int64_t>> int_tuple(const ObjPtr& o) {
        if (o->kind != Obj::Kind::Tuple && o->kind != Obj::Kind::List) return std::nullopt;
        std::vector<int64_t> out;
        for (const ObjPtr& x : o->items) {
            auto v = as_int(x);
            if (!v || *v < 0) return std::nullopt;
            out.push_back(*v);
        }
        return out;
    }

    // Stands in for the Python call: each supported name builds its result directly from the
    // arguments, and nothing is looked up or run by name.
    std::expected<ObjPtr, LoadError> reduce(const ObjPtr& fn, const ObjPtr& args) {
        if (fn->kind != Obj::Kind::Global || args->kind != Obj::Kind::Tuple) {
            return std::unexpected(fail("REDUCE 的调用对象无效"));
        }
        // The arguments are ignored; the entries arrive afterwards through SETITEM or SETITEMS.
        if (fn->s == "collections.OrderedDict") return make(Obj::Kind::Dict);
        if (fn->s == "torch._utils._rebuild_parameter") {
            if (args->items.empty() || args->items[0]->kind != Obj::Kind::Tensor) {
                return std::unexpected(fail("_rebuild_parameter 的参数无效"));
            }
            // A parameter is represented by the tensor it wraps; the arguments behind it are not
            // used.
            return args->items[0];
        }
        if (fn->s == "torch._utils._rebuild_tensor_v2") {
            // The first four arguments are storage, offset, shape and stride. More may follow and
            // are ignored.
            const auto& a = args->items;
            if (a.size() < 4 || a[0]->kind != Obj::Kind::Storage) {
                return std::unexpected(fail("_rebuild_tensor_v2 的参数无效"));
            }
            auto offset = as_int(a[1]);
            auto shape = int_tuple(a[2]);
            auto stride = int_tuple(a[3]);
            // The offset and strides are not compared with the storage size here, because its
            // bytes have not been read yet; load_file does that.
            if (!offset || *offset < 0 || !shape || !stride || shape->size() != stride->size()) {
                return std::unexpected(fail("_rebuild_tensor_v2 的形状参数无效"));
            }
            auto t = make(Obj::Kind::Tensor);
            t->storage = a[0]->storage;
            // A Storage keeps its key in `s`, a Tensor in `storage_key`.
            t->storage_key = a[0]->s;
            t->offset = *offset;
            t->shape = std::move(*shape);
            t->stride = std::move(*stride);
            return t;
        }
        // Reached by storage types, which are allowed as globals but cannot be called.
        return std::unexpected(fail(fmt::format("拒绝调用 {}", fn->s)));
    }

    // Runs one opcode whose byte has already been consumed. Each successful branch must also
    // consume all its argument bytes, or the next argument byte would be taken for an opcode. STOP
    // is handled in run.
    std::expected<void, LoadError> step(unsigned char op) {
        switch (op) {
            case 0x80:  // PROTO
                if (auto r = need(1); !r) return r;
                // The protocol number is skipped, not checked; an opcode that is not supported
                // fails in the default branch.
                ++pos_;
                return {};
            case 0x95:  // FRAME
                if (auto r = need(8); !r) return r;
                // The frame length helps readers that stream; here the whole pickle is in memory.
                pos_ += 8;
                return {};
            case 'c': {  // GLOBAL "module\nname\n"
                const size_t a = d_.find('\n', pos_);
                if (a == std::string_view::npos) return std::unexpected(fail("GLOBAL 无效"));
                const size_t b = d_.find('\n', a + 1);
                if (b == std::string_view::npos) return std::unexpected(fail("GLOBAL 无效"));
                std::string module(d_.substr(pos_, a - pos_));
                // Both newlines are left out: "torch\nFloatStorage\n" becomes "torch.FloatStorage"
                // in push_global.
                std::string name(d_.substr(a + 1, b - a - 1));
                pos_ = b + 1;
                return push_global(std::move(module), std::move(name));
            }
            case 0x93: {  // STACK_GLOBAL
                // The module was pushed first, so the name comes off first.
                auto name = pop();
                if (!name) return std::unexpected(name.error());
                auto module = pop();
                if (!module) return std::unexpected(module.error());
                if ((*name)->kind != Obj::Kind::Str || (*module)->kind != Obj::Kind::Str) {
                    return std::unexpected(fail("STACK_GLOBAL 无效"));
                }
                return push_global((*module)->s, (*name)->s);
            }
            case 'q':  // BINPUT
                if (auto r = need(1); !r) return r;
                return memo_put(read_le(1));
            case 'r':  // LONG_BINPUT
                if (auto r = need(4); !r) return r;
                return memo_put(read_le(4));
            case 0x94:  // MEMOIZE
                // The key is implicit: the number of memo entries so far, starting at 0.
                return memo_put(memo_.size());
            case 'h':  // BINGET
                if (auto r = need(1); !r) return r;
                return memo_get(read_le(1));
            case 'j':  // LONG_BINGET
                if (auto r = need(4); !r) return r;
                return memo_get(read_le(4));
            case '(':
                stack_.push_back(make(Obj::Kind::Mark));
                return {};
            case ')':
                stack_.push_back(make(Obj::Kind::Tuple));
                return {};
            case 't': {
                auto items = pop_to_mark();
                if (!items) return std::unexpected(items.error());
                auto t = make(Obj::Kind::Tuple);
                t->items = std::move(*items);
                stack_.push_back(std::move(t));
                return {};
            }
            case 0x85: return tuple_of(1);
            case 0x86: return tuple_of(2);
            case 0x87: return tuple_of(3);
            case ']':
                stack_.push_back(make(Obj::Kind::List));
                return {};
            case '}':
                stack_.push_back(make(Obj::Kind::Dict));
                return {};
            case 'N':
                stack_.push_back(make(Obj::Kind::None));
                return {};
            case 0x88:
            // 0x88 is true, 0x89 is false.
            case 0x89: {
                auto b = make(Obj::Kind::Bool);
                b->i = op == 0x88 ? 1 : 0;
                stack_.push_back(std::move(b));
                return {};
            }
            case 'J':
            case 'K':
            case 'M': {  // BININT, BININT1, BININT2
                const size_t n = op == 'J' ? 4 : op == 'K' ? 1 : 2;
                if (auto r = need(n); !r) return r;
                auto o = make(Obj::Kind::Int);
                const uint64_t v = read_le(n);
                // Only the four-byte form is signed: J with FF FF FF FF is -1, while K with FF is
                // 255.
                o->i = op == 'J' ? static_cast<int32_t>(v) : static_cast<int64_t>(v);
                stack_.push_back(std::move(o));
                return {};
            }
            case 0x8a: {  // LONG1
                if (auto r = need(1); !r) return r;
                const size_t n = read_le(1);
                // The value has to fit the 64-bit field `i`.
                if (n > 8) return std::unexpected(fail("LONG1 超出范围"));
                if (auto r = need(n); !r) return r;
                uint64_t v = read_le(n);
                // Sign-extends the little-endian two's complement value. For n = 1 and byte FF,
                // bit 7 is set, so the bits from 8 up are filled and the result is -1. A length of
                // 0 means zero, and a length of 8 is already full; both are excluded because their
                // shift counts would be out of range.
                if (n > 0 && n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t{0} << (8 * n);
                auto o = make(Obj::Kind::Int);
                o->i = static_cast<int64_t>(v);
                stack_.push_back(std::move(o));
                return {};
            }
            case 'G': {  // BINFLOAT, big-endian
                if (auto r = need(8); !r) return r;
                uint64_t v = 0;
                // Shifting left puts the first byte in the highest position, unlike read_le.
                for (int k = 0; k < 8; ++k) v = (v << 8) | static_cast<unsigned char>(d_[pos_ + k]);
                pos_ += 8;
                auto o = make(Obj::Kind::Float);
                // Copies the bit pattern into the double; a cast would convert the integer's
                // numeric value instead.
                std::memcpy(&o->f, &v, 8);
                stack_.push_back(std::move(o));
                return {};
            }
            case 'X':  // BINUNICODE
            case 'T':  // BINSTRING
                if (auto r = need(4); !r) return r;
                return push_string(read_le(4));
            case 0x8c:  // SHORT_BINUNICODE
            case 'U':   // SHORT_BINSTRING
                if (auto r = need(1); !r) return r;
                return push_string(read_le(1));
            case 0x8d:  // BINUNICODE8
                if (auto r = need(8); !r) return r;
                return push_string(read_le(8));
            case 'a': {  // APPEND
                auto v = pop();
                if (!v) return std::unexpected(v.error());
                if (stack_.empty() || stack_.back()->kind != Obj::Kind::List) {
                    return std::unexpected(fail("APPEND 的目标不是列表"));
                }
                // The list is changed in place and stays on the stack.
                stack_.back()->items.push_back(*v);
                return {};
            }
            case 'e': {  // APPENDS
                auto items = pop_to_mark();
                if (!items) return std::unexpected(items.error());
                if (stack_.empty() || stack_.back()->kind != Obj::Kind::List) {
                    return std::unexpected(fail("APPENDS 的目标不是列表"));
                }
                auto& l = stack_.back()->items;
                l.insert(l.end(), items->begin(), items->end());
                return {};
            }
            case 's': {  // SETITEM
                // The value lies above its key, and the dict below both.
                auto v = pop();
                if (!v) return std::unexpected(v.error());
                auto k = pop();
                if (!k) return std::unexpected(k.error());
                if (stack_.empty()) return std::unexpected(fail("pickle 栈下溢"));
                return set_items(stack_.back(), {*k, *v});
            }
            case 'u': {  // SETITEMS
                auto items = pop_to_mark();
                if (!items) return std::unexpected(items.error());
                if (stack_.empty()) return std::unexpected(fail("pickle 栈下溢"));
                return set_items(stack_.back(), std::move(*items));
            }
            case 'R': {  // REDUCE
                // The argument tuple lies above the callable.
                auto args = pop();
                if (!args) return std::unexpected(args.error());
                auto fn = pop();
                if (!fn) return std::unexpected(fn.error());
                auto r = reduce(*fn, *args);
                if (!r) return std::unexpected(r.error());
                stack_.push_back(std::move(*r));
                return {};
            }
            case 'b': {  // BUILD: only the attribute state of an ordered dict (its _metadata)
                // The state is popped and dropped, leaving the dict on the stack unchanged.
                auto state = pop();
                if (!state) return std::unexpected(state.error());
                if (stack_.empty() || stack_.back()->kind != Obj::Kind::Dict) {
                    return std::unexpected(fail("BUILD 的目标无效"));
                }
                return {};
            }
            // Turns a persistent id, a tuple of "storage", type, key and at least two more fields,
            // into a Storage object. The fields after the key are counted but not read.
            case 'Q': {  // BINPERSID
                auto pid = pop();
                if (!pid) return std::unexpected(pid.error());
                // Every Obj has `items`, so binding it before the kind is checked is valid.
                const auto& a = (*pid)->items;
                if ((*pid)->kind != Obj::Kind::Tuple || a.size() < 5 ||
                    a[0]->kind != Obj::Kind::Str || a[0]->s != "storage" ||
                    a[1]->kind != Obj::Kind::Global || a[2]->kind != Obj::Kind::Str) {
                    return std::unexpected(fail("持久化引用无效"));
                }
                // The global may also be an allowed name that is no storage type, such as
                // OrderedDict, so the lookup can fail.
                const auto kind = storage_kind(a[1]->s);
                if (!kind) return std::unexpected(fail(fmt::format("未知的存储类型 {}", a[1]->s)));
                auto s = make(Obj::Kind::Storage);
                s->storage = *kind;
                s->s = a[2]->s;
                stack_.push_back(std::move(s));
                return {};
            }
            default:
                // An unknown opcode has to end the parse, since the length of its arguments is
                // unknown too.
                return std::unexpected(fail(fmt::format("不支持的 pickle 操作码 0x{:02x}", op)));
        }
    }

    std::string_view d_;
    // Next unread byte; at most d_.size().
    size_t pos_ = 0;
    std::vector<ObjPtr> stack_;
    // Shares its objects with the stack; entries are never removed.
    std::unordered_map<uint64_t, ObjPtr> memo_;
};

struct ZipCloser {
    // Closes the archive without writing anything back, which fits its read-only use.
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Reads one entry whole, decompressed. An entry larger than `cap` is refused before any buffer is
// allocated.
std::expected<std::string, LoadError> read_entry(zip_t* z, zip_int64_t index, uint64_t cap) {
    zip_stat_t st;
    zip_stat_init(&st);
    // libzip flags which fields it filled in, so the size counts only when ZIP_STAT_SIZE is set.
    if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE)) {
        return std::unexpected(fail("无法读取压缩包条目"));
    }
    if (st.size > cap) return std::unexpected(fail("压缩包条目过大"));
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
    if (f == nullptr) return std::unexpected(fail(zip_strerror(z)));
    std::string out(st.size, '\0');
    const zip_int64_t n = zip_fread(f, out.data(), st.size);
    // Closed before the result is judged, so a short read does not leave the entry open.
    zip_fclose(f);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
        return std::unexpected(fail("压缩包条目读取不完整"));
    }
    return out;
}

// Floating-point types go to tensor_set's converter. Integers and Bool are assembled here from
// little-endian bytes; float32 cannot hold all integers beyond 2^24, so large ones are rounded.
std::vector<float> convert(StorageKind k, const unsigned char* p, size_t count) {
    switch (k) {
        case StorageKind::F32: return tensor_set::convert_to_f32(ElementType::F32, p, count);
        case StorageKind::F16: return tensor_set::convert_to_f32(ElementType::F16, p, count);
        case StorageKind::BF16: return tensor_set::convert_to_f32(ElementType::BF16, p, count);
        case StorageKind::F64: return tensor_set::convert_to_f32(ElementType::F64, p, count);
        default: break;
    }
    std::vector<float> out(count);
    const size_t es = storage_elem_size(k);
    for (size_t i = 0; i < count; ++i) {
        uint64_t v = 0;
        for (size_t b = 0; b < es; ++b) v |= static_cast<uint64_t>(p[i * es + b]) << (8 * b);
        // The cast to the signed type of the right width restores the sign: byte FF gives v = 255,
        // which becomes -1 for I8 but stays 255 for U8. Bool shares the unsigned path.
        switch (k) {
            case StorageKind::I64: out[i] = static_cast<float>(static_cast<int64_t>(v)); break;
            case StorageKind::I32: out[i] = static_cast<float>(static_cast<int32_t>(v)); break;
            case StorageKind::I8: out[i] = static_cast<float>(static_cast<int8_t>(v)); break;
            default: out[i] = static_cast<float>(v); break;
        }
    }
    return out;
}

}  // namespace

// Loads the tensors found directly in the top-level dict; an error in any of them fails the whole
// load.
std::expected<tensor_set::TensorSet, LoadError> load_file(const std::filesystem::path& path) {
    int err = 0;
    ZipPtr z(zip_open(path.c_str(), ZIP_RDONLY, &err));
    if (!z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return std::unexpected(fail(fmt::format("无法打开 zip 文件: {}", msg)));
    }
    // The archive's top folder is named after the saved file; find data.pkl in it.
    const zip_int64_t entries = zip_get_num_entries(z.get(), 0);
    std::string prefix;
    zip_int64_t pkl = -1;
    for (zip_int64_t i = 0; i < entries; ++i) {
        const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
        if (name == nullptr) continue;
        const std::string_view n(name);
        const size_t slash = n.find('/');
        // Compares everything after the first slash, so "model/data.pkl" matches with prefix
        // "model/" but "model/sub/data.pkl" does not. The first match wins.
        if (slash != std::string_view::npos && n.substr(slash + 1) == "data.pkl") {
            prefix = std::string(n.substr(0, slash + 1));
            pkl = i;
            break;
        }
    }
    if (pkl < 0) return std::unexpected(fail("zip 中没有 data.pkl"));
    auto data = read_entry(z.get(), pkl, kMaxPickleBytes);
    if (!data) return std::unexpected(data.error());
    auto root = Unpickler(*data).run();
    if (!root) return std::unexpected(root.error());
    if ((*root)->kind != Obj::Kind::Dict) return std::unexpected(fail("pickle 顶层不是字典"));

    tensor_set::TensorSet set;
    // Storage bytes by key, so tensors that share a storage read it once. They stay in memory
    // until the function returns.
    std::map<std::string, std::string> storages;
    for (const auto& [key, value] : (*root)->dict) {
        // Other entries, such as nested dicts or plain numbers, are skipped without an error.
        if (key->kind != Obj::Kind::Str || value->kind != Obj::Kind::Tensor) continue;
        const std::string& name = key->s;
        auto tensor_error = [&](std::string message) {
            return std::unexpected(LoadError{"tensor", std::move(message), name});
        };
        auto it = storages.find(value->storage_key);
        if (it == storages.end()) {
            const std::string entry = prefix + "data/" + value->storage_key;
            const zip_int64_t idx = zip_name_locate(z.get(), entry.c_str(), 0);
            if (idx < 0) return tensor_error(fmt::format("缺少存储 {}", entry));
            // The cap is 2^36 bytes, or 64 GiB, for one storage.
            auto bytes = read_entry(z.get(), idx, uint64_t{1} << 36);
            if (!bytes) return tensor_error(bytes.error().message);
            it = storages.emplace(value->storage_key, std::move(*bytes)).first;
        }
        const std::string& bytes = it->second;
        const size_t es = storage_elem_size(value->storage);
        // Whole elements only: 10 bytes of F32 count as 2.
        const uint64_t available = bytes.size() / es;
        // Every element must lie inside the storage, whatever the strides.
        uint64_t count = 1;
        uint64_t last = static_cast<uint64_t>(value->offset);
        bool empty = false;
        for (size_t d = 0; d < value->shape.size(); ++d) {
            const auto n = static_cast<uint64_t>(value->shape[d]);
            // An empty tensor skips the range check and the copy but is still added with its
            // shape.
            if (n == 0) empty = true;
            // Dividing the limit of 2^40 elements by n tests the product before it is formed, so
            // `count` cannot overflow.
            if (n > 0 && count > (uint64_t{1} << 40) / n) return tensor_error("张量过大");
            count *= n;
            if (n > 0) last += (n - 1) * static_cast<uint64_t>(value->stride[d]);
        }
        // A stride-0 view could claim far more elements than its storage
        // holds; weights never are such views, and the copy must stay bounded.
        if (!empty && (last >= available || count > available)) {
            return tensor_error("张量超出存储范围");
        }
        std::vector<size_t> shape(value->shape.begin(), value->shape.end());
        // Converts from the start of the storage, not from the offset, so positions in `all` equal
        // storage positions. A small tensor late in a large shared storage therefore converts
        // everything before it too.
        std::vector<float> all = convert(value->storage,
                                         reinterpret_cast<const unsigned char*>(bytes.data()),
                                         empty ? 0 : static_cast<size_t>(last + 1));
        std::vector<float> out;
        out.reserve(static_cast<size_t>(count));
        if (!empty) {
            std::vector<size_t> idx(shape.size(), 0);
            // Visits the elements in row-major order whatever the strides. For shape (2, 3),
            // stride (1, 2) and offset 0, `at` runs through 0, 2, 4, 1, 3, 5, which turns a
            // transposed view into a contiguous array.
            for (uint64_t e = 0; e < count; ++e) {
                uint64_t at = static_cast<uint64_t>(value->offset);
                for (size_t d = 0; d < shape.size(); ++d) {
                    at += idx[d] * static_cast<uint64_t>(value->stride[d]);
                }
                out.push_back(all[at]);
                // Counts up like an odometer: the last dimension moves fastest, and one that
                // reaches its size returns to 0 and carries to the left. A scalar has no
                // dimensions, so the loop body does not run.
                for (size_t d = shape.size(); d-- > 0;) {
                    if (++idx[d] < shape[d]) break;
                    idx[d] = 0;
                }
            }
        }
        set.add_owned(name, std::move(shape), std::move(out));
    }
    return set;
}

}  // namespace qvz::pytorch_pickle
