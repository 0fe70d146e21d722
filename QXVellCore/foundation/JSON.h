#pragma once
// JSON documents: parsing, writing, and getters that never fail.
//
// Every JSON the program reads or writes goes through here: settings, peers' messages, the local
// web API and the events pushed to the pages. Peers' and users' JSON is read only through the
// getters below, so their coercion rules decide what the program accepts.
//
// This header is cheap to include: the parser behind it stays in JSON.cpp.
//
//   JSON::Value reply = JSON::Value::object({{"success", false}, {"error", "busy"}});
//   reply.set("port", 8080);
//   Bytes body = JSON::encode(reply);                      // {"error":"busy","port":8080,"success":false}
//   if (auto msg = JSON::parseObject(bytes)) {
//       int64_t port = JSON::int_(*msg, "port", 0);         // also accepts "8080" as text
//   }
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::JSON {

enum class Kind { null, boolean, number, string, array, object };

// One JSON value: null, a boolean, a number, a text, an array or an object (keys kept in
// ascending byte order). A regular value type: copies are deep, moves leave null behind.
class Value {
public:
    Value() noexcept;
    Value(std::nullptr_t) noexcept : Value() {}
    Value(bool b);
    Value(double d);
    Value(const char* text);
    Value(std::string text);
    Value(std::string_view text);
    // Integers of every width. An unsigned 64-bit value beyond the signed range is held as it is
    // until `sanitize` (and so `encode`) turns it into its signed bit pattern.
    template <std::signed_integral T>
    Value(T v) : Value(SignedTag{}, int64_t(v)) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    Value(T v) : Value(UnsignedTag{}, uint64_t(v)) {}

    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

    static Value object();
    static Value object(std::initializer_list<std::pair<std::string_view, Value>> members);
    static Value array();
    static Value array(std::initializer_list<Value> elements);

    Kind kind() const;
    bool isNull() const { return kind() == Kind::null; }
    bool isBool() const { return kind() == Kind::boolean; }
    bool isNumber() const { return kind() == Kind::number; }
    bool isString() const { return kind() == Kind::string; }
    bool isArray() const { return kind() == Kind::array; }
    bool isObject() const { return kind() == Kind::object; }

    // Members of an object or elements of an array; 0 for every other kind.
    size_t size() const;
    // Object access. `get` gives a copy of the member, none when it is missing (or this is no object).
    bool contains(std::string_view key) const;
    std::optional<Value> get(std::string_view key) const;
    std::vector<std::string> keys() const;
    // Stores a member; a null value becomes an empty object first. Ignored on other kinds.
    void set(std::string_view key, Value member);
    void erase(std::string_view key);
    // Array access. `at` gives a copy of the element, null when out of range (or this is no array).
    Value at(size_t index) const;
    std::vector<Value> elements() const;
    // Appends an element; a null value becomes an empty array first. Ignored on other kinds.
    void push(Value element);

    friend bool operator==(const Value& a, const Value& b);

private:
    struct SignedTag {};
    struct UnsignedTag {};
    Value(SignedTag, int64_t v);
    Value(UnsignedTag, uint64_t v);

    friend struct ValueAccess;  // the parser side, in JSON.cpp
    alignas(8) unsigned char storage_[16];
};

// Shown in test failures and debugging as its compact text.
std::ostream& operator<<(std::ostream& out, const Value& value);

// Parsing. Any JSON value is accepted at the top level; none for empty bytes or invalid JSON
// (including invalid UTF-8, nesting deeper than 512 levels, and anything but white space after
// the value, a NUL byte included).
std::optional<Value> parse(ByteView bytes);
std::optional<Value> parseText(std::string_view text);
// As above, and none when the top-level value is not an object.
std::optional<Value> parseObject(ByteView bytes);
std::optional<Value> parseObjectText(std::string_view text);

// Writing.
// A copy in which every unsigned 64-bit integer becomes a plain signed one (same bit pattern);
// null for a value nested deeper than 512 levels, which is never written.
Value sanitize(const Value& value);
// Compact UTF-8 of the sanitised value, keys in ascending byte order, "/" written as "\/",
// characters beyond ASCII written raw. An object or array that holds a non-finite number
// anywhere cannot be written and gives "null", like a bare non-finite number; a document whose
// writing fails gives "{}", as does one nested deeper than 512 levels (what parsing accepts).
// Invalid UTF-8 inside texts is written as U+FFFD.
Bytes encode(const Value& value);
std::string text(const Value& value);

// Coercions of one value, the rules of the getters below (the value stands for the member).
std::string toString(const Value& value, const std::string& fallback);
int64_t toInt(const Value& value, int64_t fallback);
double toDouble(const Value& value, double fallback);
bool toBool(const Value& value, bool fallback);

// Getters on an object. A value that is not an object has no keys.
std::optional<Value> value(const Value& object, std::string_view key);  // a stored null is returned
bool has(const Value& object, std::string_view key);                    // present and not null
// Typed reads; the fallback when the key is missing or the member cannot be read as the type:
//   text:    string: itself; int_: whole text is [+-]digits within 64 bits; double_: whole text
//            is a finite floating-point number; bool_: true only for "1" and "true"
//   boolean: string: fallback; int_: 1/0; double_: 1.0/0.0; bool_: itself
//   number:  string: its decimal text; int_: truncated toward zero, clamped to the 64-bit range;
//            double_: itself; bool_: non-zero
//   null:    fallback, except bool_ gives false
//   array or object: fallback
std::string string(const Value& object, std::string_view key, const std::string& fallback);
int64_t int_(const Value& object, std::string_view key, int64_t fallback);
double double_(const Value& object, std::string_view key, double fallback);
bool bool_(const Value& object, std::string_view key, bool fallback);
// The member when it is an object; none otherwise.
std::optional<Value> dict(const Value& object, std::string_view key);
// The member when it is an array; an empty array otherwise.
Value array(const Value& object, std::string_view key);
// The text elements of the array member, in order, other elements skipped.
std::vector<std::string> strings(const Value& object, std::string_view key);
// True for a boolean, never for a number.
bool isBool(const Value& value);

}  // namespace qxvell::JSON
