#include "QXVellCore/foundation/JSON.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <ostream>

#include "QXVellCore/foundation/Data.h"

namespace qxvell::JSON {

using Json = nlohmann::json;

static_assert(sizeof(Json) <= 16 && alignof(Json) <= 8, "JSON::Value storage is too small for the parser's value type");

struct ValueAccess {
    static Json& of(Value& v) { return *std::launder(reinterpret_cast<Json*>(v.storage_)); }
    static const Json& of(const Value& v) { return *std::launder(reinterpret_cast<const Json*>(v.storage_)); }
    static Value wrap(Json&& j) {
        Value v;
        of(v) = std::move(j);
        return v;
    }
    static Value wrap(const Json& j) {
        Value v;
        of(v) = j;
        return v;
    }
};

namespace {

using A = ValueAccess;

// Deeper documents are refused: the writer and the copies recurse, and peers must not be able
// to exhaust a thread's stack.
constexpr int kMaxDepth = 512;

constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exactly representable

bool fitsInt64(double d) { return d >= -kTwo63 && d < kTwo63; }

// Whether no array or object lies more than `limit` levels deep (the outermost one is level 1).
// Measured with a stack of its own: the values it guards against are the ones that would
// exhaust the thread's stack in a recursive walk.
bool nestedWithin(const Json& root, size_t limit) {
    struct Level {
        Json::const_iterator at, end;
    };
    std::vector<Level> open;
    auto enter = [&](const Json& j) {
        if (!j.is_array() && !j.is_object()) return true;
        if (open.size() >= limit) return false;
        open.push_back({j.cbegin(), j.cend()});
        return true;
    };
    if (!enter(root)) return false;
    while (!open.empty()) {
        Level& level = open.back();
        if (level.at == level.end) {
            open.pop_back();
            continue;
        }
        const Json& child = *level.at;
        ++level.at;
        if (!enter(child)) return false;
    }
    return true;
}

bool isIntegral(double d) { return std::isfinite(d) && fitsInt64(d) && std::trunc(d) == d; }

std::string formatDouble(double d) {
    if (isIntegral(d)) return std::to_string(int64_t(d));
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    if (ec != std::errc()) return {};
    return std::string(buf, end);
}

// An optional "+" or "-" followed by one or more decimal digits, within the signed 64-bit range.
std::optional<int64_t> parseDecimal(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars takes a "-" but not a "+".
    std::string_view number = text[0] == '+' ? digits : text;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return v;
}

// The whole text as a finite floating-point number, an optional sign in front, nothing around it.
std::optional<double> parseFloat(std::string_view text) {
    std::string_view number = text;
    if (!number.empty() && number[0] == '+') {
        number.remove_prefix(1);
        if (!number.empty() && (number[0] == '-' || number[0] == '+')) return std::nullopt;
    }
    if (number.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// True when every number at every depth is finite: the value can be written as JSON.
bool writable(const Json& j) {
    switch (j.type()) {
        case Json::value_t::number_float:
            return std::isfinite(j.get<double>());
        case Json::value_t::array:
        case Json::value_t::object:
            for (const auto& member : j) {
                if (!writable(member)) return false;
            }
            return true;
        case Json::value_t::discarded:
        case Json::value_t::binary:
            return false;
        default:
            return true;
    }
}

Json sanitized(const Json& j) {
    switch (j.type()) {
        case Json::value_t::number_unsigned:
            return Json(int64_t(j.get<uint64_t>()));
        case Json::value_t::array: {
            Json out = Json::array();
            for (const auto& e : j) out.push_back(sanitized(e));
            return out;
        }
        case Json::value_t::object: {
            Json out = Json::object();
            for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = sanitized(it.value());
            return out;
        }
        default:
            return j;
    }
}

const Json* member(const Value& object, std::string_view key) {
    const Json& j = A::of(object);
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    if (it == j.end()) return nullptr;
    return &*it;
}

std::string coerceString(const Json& j, const std::string& fallback) {
    switch (j.type()) {
        case Json::value_t::string:
            return j.get_ref<const std::string&>();
        case Json::value_t::number_integer:
            return std::to_string(j.get<int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(j.get<uint64_t>());
        case Json::value_t::number_float:
            return formatDouble(j.get<double>());
        default:
            return fallback;
    }
}

int64_t coerceInt(const Json& j, int64_t fallback) {
    switch (j.type()) {
        case Json::value_t::string:
            return parseDecimal(j.get_ref<const std::string&>()).value_or(fallback);
        case Json::value_t::boolean:
            return j.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
            return j.get<int64_t>();
        case Json::value_t::number_unsigned: {
            uint64_t u = j.get<uint64_t>();
            return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
        }
        case Json::value_t::number_float: {
            double d = j.get<double>();
            if (std::isnan(d)) return fallback;
            if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
            if (d < -kTwo63) return std::numeric_limits<int64_t>::min();
            return int64_t(std::trunc(d));
        }
        default:
            return fallback;
    }
}

double coerceDouble(const Json& j, double fallback) {
    switch (j.type()) {
        case Json::value_t::string:
            return parseFloat(j.get_ref<const std::string&>()).value_or(fallback);
        case Json::value_t::boolean:
            return j.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::number_integer:
            return double(j.get<int64_t>());
        case Json::value_t::number_unsigned:
            return double(j.get<uint64_t>());
        case Json::value_t::number_float:
            return j.get<double>();
        default:
            return fallback;
    }
}

bool coerceBool(const Json& j, bool fallback) {
    switch (j.type()) {
        case Json::value_t::boolean:
            return j.get<bool>();
        case Json::value_t::string: {
            const auto& s = j.get_ref<const std::string&>();
            return s == "1" || s == "true";
        }
        case Json::value_t::number_integer:
            return j.get<int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return j.get<uint64_t>() != 0;
        case Json::value_t::number_float:
            return j.get<double>() != 0.0;
        case Json::value_t::null:
            return false;
        default:
            return fallback;
    }
}

}  // namespace

// ---- Value

Value::Value() noexcept { new (storage_) Json(); }
Value::Value(bool b) { new (storage_) Json(b); }
Value::Value(double d) { new (storage_) Json(d); }
Value::Value(const char* text) { new (storage_) Json(std::string(text ? text : "")); }
Value::Value(std::string text) { new (storage_) Json(std::move(text)); }
Value::Value(std::string_view text) { new (storage_) Json(std::string(text)); }
Value::Value(SignedTag, int64_t v) { new (storage_) Json(v); }
Value::Value(UnsignedTag, uint64_t v) {
    // Only values beyond the signed range stay unsigned; every other integer is held one way.
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) {
        new (storage_) Json(v);
    } else {
        new (storage_) Json(int64_t(v));
    }
}
Value::Value(const Value& other) { new (storage_) Json(A::of(other)); }
Value::Value(Value&& other) noexcept { new (storage_) Json(std::move(A::of(other))); }
Value& Value::operator=(const Value& other) {
    if (this != &other) A::of(*this) = A::of(other);
    return *this;
}
Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) A::of(*this) = std::move(A::of(other));
    return *this;
}
Value::~Value() { A::of(*this).~Json(); }

Value Value::object() { return A::wrap(Json::object()); }

Value Value::object(std::initializer_list<std::pair<std::string_view, Value>> members) {
    Value v = object();
    for (const auto& [key, member] : members) v.set(key, member);
    return v;
}

Value Value::array() { return A::wrap(Json::array()); }

Value Value::array(std::initializer_list<Value> elements) {
    Value v = array();
    for (const auto& e : elements) v.push(e);
    return v;
}

Kind Value::kind() const {
    switch (A::of(*this).type()) {
        case Json::value_t::boolean:
            return Kind::boolean;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return Kind::number;
        case Json::value_t::string:
            return Kind::string;
        case Json::value_t::array:
            return Kind::array;
        case Json::value_t::object:
            return Kind::object;
        default:
            return Kind::null;
    }
}

size_t Value::size() const {
    const Json& j = A::of(*this);
    return j.is_array() || j.is_object() ? j.size() : 0;
}

bool Value::contains(std::string_view key) const { return member(*this, key) != nullptr; }

std::optional<Value> Value::get(std::string_view key) const {
    const Json* m = member(*this, key);
    if (!m) return std::nullopt;
    return A::wrap(*m);
}

std::vector<std::string> Value::keys() const {
    std::vector<std::string> out;
    const Json& j = A::of(*this);
    if (!j.is_object()) return out;
    out.reserve(j.size());
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

void Value::set(std::string_view key, Value m) {
    Json& j = A::of(*this);
    if (j.is_null()) j = Json::object();
    if (!j.is_object()) return;
    j[std::string(key)] = std::move(A::of(m));
}

void Value::erase(std::string_view key) {
    Json& j = A::of(*this);
    if (!j.is_object()) return;
    auto it = j.find(key);
    if (it != j.end()) j.erase(it);
}

Value Value::at(size_t index) const {
    const Json& j = A::of(*this);
    if (!j.is_array() || index >= j.size()) return Value();
    return A::wrap(j[index]);
}

std::vector<Value> Value::elements() const {
    std::vector<Value> out;
    const Json& j = A::of(*this);
    if (!j.is_array()) return out;
    out.reserve(j.size());
    for (const auto& e : j) out.push_back(A::wrap(e));
    return out;
}

void Value::push(Value element) {
    Json& j = A::of(*this);
    if (j.is_null()) j = Json::array();
    if (!j.is_array()) return;
    j.push_back(std::move(A::of(element)));
}

bool operator==(const Value& a, const Value& b) { return A::of(a) == A::of(b); }

std::ostream& operator<<(std::ostream& out, const Value& value) { return out << text(value); }

// ---- Parsing

std::optional<Value> parse(ByteView bytes) {
    if (bytes.empty()) return std::nullopt;
    // The parser takes a NUL byte for the end of its input and would drop whatever follows it;
    // no JSON text holds a raw NUL (inside texts it must be escaped), so such input is refused.
    if (std::find(bytes.begin(), bytes.end(), uint8_t(0)) != bytes.end()) return std::nullopt;
    bool tooDeep = false;
    Json::parser_callback_t callback = [&tooDeep](int depth, Json::parse_event_t event, Json& parsed) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
            tooDeep = true;
            return false;
        }
        // The parser reads every non-negative integer as unsigned; keep one form for integers,
        // and read integers beyond the signed range as the (inexact) numbers they are.
        if (event == Json::parse_event_t::value && parsed.is_number_unsigned()) {
            uint64_t u = parsed.get<uint64_t>();
            if (u > uint64_t(std::numeric_limits<int64_t>::max())) {
                parsed = Json(double(u));
            } else {
                parsed = Json(int64_t(u));
            }
        }
        return true;
    };
    Json j = Json::parse(bytes.begin(), bytes.end(), callback, /*allow_exceptions=*/false);
    if (j.is_discarded() || tooDeep) return std::nullopt;
    return A::wrap(std::move(j));
}

std::optional<Value> parseText(std::string_view text) { return parse(Data::view(text)); }

std::optional<Value> parseObject(ByteView bytes) {
    auto v = parse(bytes);
    if (!v || !v->isObject()) return std::nullopt;
    return v;
}

std::optional<Value> parseObjectText(std::string_view text) { return parseObject(Data::view(text)); }

// ---- Writing

Value sanitize(const Value& value) {
    if (!nestedWithin(A::of(value), size_t(kMaxDepth))) return Value();
    return A::wrap(sanitized(A::of(value)));
}

Bytes encode(const Value& value) {
    const Json& original = A::of(value);
    const bool document = original.is_object() || original.is_array();
    std::string fallback = document ? "{}" : "null";
    // Sanitising and writing recurse; a value nested deeper than any parsed one is not written.
    if (!nestedWithin(original, size_t(kMaxDepth))) return Data::bytes(fallback);
    Json j = sanitized(original);
    if (!writable(j)) return Data::bytes("null");
    std::string out;
    try {
        out = j.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
    } catch (...) {
        return Data::bytes(fallback);
    }
    // "/" can only occur inside texts in compact JSON, so every one of them is escaped.
    Bytes bytes;
    bytes.reserve(out.size() + 8);
    for (char c : out) {
        if (c == '/') bytes.push_back('\\');
        bytes.push_back(uint8_t(c));
    }
    return bytes;
}

std::string text(const Value& value) { return Data::utf8Text(encode(value)); }

// ---- Coercions and getters

std::string toString(const Value& value, const std::string& fallback) { return coerceString(A::of(value), fallback); }
int64_t toInt(const Value& value, int64_t fallback) { return coerceInt(A::of(value), fallback); }
double toDouble(const Value& value, double fallback) { return coerceDouble(A::of(value), fallback); }
bool toBool(const Value& value, bool fallback) { return coerceBool(A::of(value), fallback); }

std::optional<Value> value(const Value& object, std::string_view key) { return object.get(key); }

bool has(const Value& object, std::string_view key) {
    const Json* m = member(object, key);
    return m && !m->is_null();
}

std::string string(const Value& object, std::string_view key, const std::string& fallback) {
    const Json* m = member(object, key);
    return m ? coerceString(*m, fallback) : fallback;
}

int64_t int_(const Value& object, std::string_view key, int64_t fallback) {
    const Json* m = member(object, key);
    return m ? coerceInt(*m, fallback) : fallback;
}

double double_(const Value& object, std::string_view key, double fallback) {
    const Json* m = member(object, key);
    return m ? coerceDouble(*m, fallback) : fallback;
}

bool bool_(const Value& object, std::string_view key, bool fallback) {
    const Json* m = member(object, key);
    return m ? coerceBool(*m, fallback) : fallback;
}

std::optional<Value> dict(const Value& object, std::string_view key) {
    const Json* m = member(object, key);
    if (!m || !m->is_object()) return std::nullopt;
    return A::wrap(*m);
}

Value array(const Value& object, std::string_view key) {
    const Json* m = member(object, key);
    if (!m || !m->is_array()) return Value::array();
    return A::wrap(*m);
}

std::vector<std::string> strings(const Value& object, std::string_view key) {
    std::vector<std::string> out;
    const Json* m = member(object, key);
    if (!m || !m->is_array()) return out;
    for (const auto& e : *m) {
        if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
}

bool isBool(const Value& value) { return value.isBool(); }

}  // namespace qxvell::JSON
