/*
 * Converts the settings records to and from JSON in two flavours that share the same writers and
 * readers. Encoding builds a json tree through a Writer, checks it for a recorded failure and only
 * then dumps it to text. Decoding limits nesting, parses the bytes and hands the tree to read
 * functions that share one Reader. Writer and Reader both keep the first failure, with its place
 * taken from a chain of Location values, and the public functions return it as a result instead of
 * throwing. A separate pass over stored payloads lists the members that the readers would pass
 * over.
 */
#include "SettingsJSON.h"

#include "InputChecks.h"
#include "SettingsDates.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace calmora {
namespace {

using nlohmann::json;

// Chooses the date form on both sides, seconds as a number for stored and ISO text for file, and
// in encodeDocument also the layout. A document must be read with the flavour it was written with,
// or its dates are refused.
enum class Flavour { stored, file };

// Shared by Writer::date and readDate, so that the same date is refused in the same words whether
// it is being saved or loaded.
constexpr std::string_view dateRangeMessage = "date is outside the years 1 to 9999";

// ---- Locations and error texts ----

// Where a value sits in a document. Built on the stack while reading or writing and rendered only when
// something fails, so a valid payload costs no path strings.
struct Location {
    // Not owned. The parent has to outlive this Location, which holds as long as locations are
    // only passed down the call chain and not kept.
    const Location* parent = nullptr;
    const char* member = nullptr; // member name; null for an array element or an unnamed document
    // Has meaning only when member is null and parent is set; render ignores it otherwise.
    std::size_t index = 0;

    // The result points at this object, so calling it on a temporary is fine only within the same
    // full expression, such as an argument list.
    Location child(const char* name) const { return Location{this, name, 0}; }
    Location element(std::size_t i) const { return Location{this, nullptr, i}; }

    // Recurses to the root first, then appends its own step. For the file root, child
    // "deviceProfiles", element 1 and child "intensity", the text grows from empty to
    // "deviceProfiles", "deviceProfiles[1]" and "deviceProfiles[1].intensity".
    std::string render() const {
        std::string text = parent != nullptr ? parent->render() : std::string();
        if (member != nullptr) {
            // No dot at the very start: members directly under the unnamed file root render as
            // "schemaVersion", not ".schemaVersion".
            if (!text.empty()) {
                text += '.';
            }
            text += member;
        } else if (parent != nullptr) {
            // Reached only with a parent, so an unnamed root adds nothing and renders as an empty
            // string, which describe relies on.
            text += '[' + std::to_string(index) + ']';
        }
        return text;
    }
};

// An empty path means the document itself is at fault, giving texts such as "top level: expected
// an object".
std::string describe(const Location& at, std::string_view message) {
    std::string path = at.render();
    return (path.empty() ? std::string("top level") : path) + ": " + std::string(message);
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ", which means nothing to a user. The
// messages quote the offending input, which may be any bytes, and descriptions are shown: keep them valid
// UTF-8.
std::string parserMessage(const char* what) {
    std::string_view message = what;
    if (!message.empty() && message.front() == '[') {
        const std::size_t end = message.find("] ");
        // Without a closing "] " the message is kept whole, since there is no prefix that could be
        // cut off with certainty.
        if (end != std::string_view::npos) {
            message.remove_prefix(end + 2);
        }
    }
    return validUTF8(message);
}

// Where a syntax error is, said as the other errors say where they are: "line 1, column 2". The parser
// writes it into its message ("parse error at line 1, column 2: syntax error … last read: 'th'"); the rest of
// that message quotes parser states and input that mean nothing to a user.
std::string syntaxErrorPlace(const json::parse_error& error) {
    const std::string_view message = error.what();
    const std::size_t start = message.find("at line ");
    if (start != std::string_view::npos) {
        const std::size_t end = message.find(':', start);
        if (end != std::string_view::npos) {
            return std::string(message.substr(start + 3, end - start - 3));
        }
    }
    // Used when the message does not have the expected wording; the byte position comes from the
    // exception's own field and needs no text search.
    return "byte " + std::to_string(error.byte);
}

// ---- Numbers ----

// The shortest decimal that reads back as the same float, held as the double nearest to it so the writer
// prints "0.7" rather than "0.699999988079071". Reading narrows a double parsed from the text; should that
// path round a shortest decimal differently, the float's exact value is written instead.
double jsonNumberForFloat(float value) {
    // Ample room for the shortest form of any float, so the fallback below is not expected to run
    // for lack of space.
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value);
    if (written.ec == std::errc{}) {
        double shortest = 0;
        const auto parsed = std::from_chars(text, written.ptr, shortest);
        // Accepts the decimal only if all of it was parsed and narrowing gives the same float. For
        // 0.7f the text is "0.7", the double nearest to 0.7 narrows back to 0.7f, and that double
        // is returned.
        if (parsed.ec == std::errc{} && parsed.ptr == written.ptr && static_cast<float>(shortest) == value) {
            return shortest;
        }
    }
    return static_cast<double>(value);
}

// ---- Device UIDs ----

// UIDs are map keys and must come back byte for byte, but a JSON string holds only valid UTF-8, and the sound
// server's names need not be. A UID that is not valid UTF-8 is written readable (U+FFFD for each bad byte)
// under its member, with its exact bytes in hexadecimal beside it under the member name plus "Bytes". A valid
// UID is written as it always was, so every payload without such a UID stays the same byte for byte, and an
// older reader still finds the readable form.
std::string hexOf(std::string_view bytes) {
    constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Plain char may be signed, and a byte such as 0xE9 would then be negative and give a
        // wrong index after the shift. As unsigned it splits into 14 and 9, giving "e9".
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

// The inverse of hexOf, but it also takes upper-case digits, which hexOf does not write. An odd
// length or any other character refuses the whole text; empty text gives empty bytes.
std::optional<std::string> bytesOfHex(std::string_view hex) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // The first digit is the high half: "e9" gives 14 * 16 + 9 = 233, the byte 0xE9.
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// For a deviceUID of the bytes 61 FF, the object gets "deviceUIDBytes": "61ff" and a readable
// "deviceUID" of "a" followed by U+FFFD. readUID puts the two together again, so both must keep to
// the same "Bytes" suffix.
void writeUID(json& object, const std::string& member, const std::string& uid) {
    std::string readable = validUTF8(uid);
    if (readable != uid) {
        object[member + "Bytes"] = hexOf(uid);
    }
    object[member] = std::move(readable);
}

// ---- Writing ----

// Records the first value that cannot be written so that it would read back; the document built after a
// failure is discarded.
class Writer {
public:
    explicit Writer(Flavour flavour) : m_flavour(flavour) {}

    bool failed() const { return m_error.has_value(); }
    // Requires failed(); without a recorded failure there is no error to refer to.
    const EncodeError& error() const { return *m_error; }

    // Returns the value even after a failure, because encodeDocument drops the whole tree once
    // failed() is true.
    json number(double value, const Location& at) {
        // nlohmann prints non-finite numbers as null, which the reader then refuses.
        if (!std::isfinite(value)) {
            fail(at, "not a finite number");
        }
        return value;
    }

    // Goes through jsonNumberForFloat rather than a plain widening, so the text stays short and
    // still narrows to the same float in readFloat.
    json volume(float value, const Location& at) {
        if (!std::isfinite(value)) {
            fail(at, "not a finite number");
            return nullptr;
        }
        return jsonNumberForFloat(value);
    }

    // Finiteness is tested before the range, so NaN and infinities get their own message. The
    // stored flavour keeps fractions of a second, while the file flavour floors them away in
    // formatISODate.
    json date(Timestamp timestamp, const Location& at) {
        const double seconds = timestamp.secondsSinceReferenceDate;
        if (!std::isfinite(seconds)) {
            fail(at, "not a finite number");
            return nullptr;
        }
        if (!dateInRange(seconds)) {
            fail(at, dateRangeMessage);
            return nullptr;
        }
        return m_flavour == Flavour::file ? json(formatISODate(seconds)) : json(seconds);
    }

    json mode(SoundMode value, const Location& at) {
        const std::string_view raw = rawValue(value);
        // An enum can hold a value outside its enumerators; an empty raw value is taken as the
        // sign of one, since readMode could not turn it back into a mode.
        if (raw.empty()) {
            fail(at, "not a known sound mode");
        }
        return std::string(raw);
    }

private:
    void fail(const Location& at, std::string_view message) {
        // Later failures neither replace the first nor cost a rendered path, so the order of
        // writing decides which problem is reported.
        if (!m_error) {
            m_error = EncodeError{describe(at, message)};
        }
    }

    Flavour m_flavour;
    std::optional<EncodeError> m_error;
};

json writeCalibration(Writer& writer, const CalibrationRecord& calibration, const Location& at) {
    json object = json::object();
    object["completedAt"] = writer.date(calibration.completedAt, at.child("completedAt"));
    // Left out rather than written as null when unset; readCalibration turns the absence back into
    // an empty optional.
    if (calibration.volumeAtCalibration) {
        object["volumeAtCalibration"] =
            writer.volume(*calibration.volumeAtCalibration, at.child("volumeAtCalibration"));
    }
    object["needsConfirmation"] = calibration.needsConfirmation;
    return object;
}

// The location is needed only for values that can fail to be written. The name is stored as it is,
// and any invalid bytes in it are replaced when encodeDocument dumps the tree.
json writeProfile(Writer& writer, const DeviceProfile& profile, const Location& at) {
    json object = json::object();
    writeUID(object, "deviceUID", profile.deviceUID);
    object["deviceName"] = profile.deviceName;
    if (profile.calibration) {
        object["calibration"] = writeCalibration(writer, *profile.calibration, at.child("calibration"));
    }
    object["mode"] = writer.mode(profile.mode, at.child("mode"));
    object["intensity"] = writer.number(profile.intensity, at.child("intensity"));
    object["dialogueClarity"] = writer.number(profile.dialogueClarity, at.child("dialogueClarity"));
    object["volume"] = writer.number(profile.volume, at.child("volume"));
    object["muted"] = profile.muted;
    return object;
}

json writeProfiles(Writer& writer, const std::vector<DeviceProfile>& profiles, const Location& at) {
    // Must start as an array: a default json is null, so an empty list would be written as null
    // and readProfiles would refuse it.
    json array = json::array();
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        array.push_back(writeProfile(writer, profiles[i], at.element(i)));
    }
    return array;
}

// Takes no Writer because booleans can always be written and writeUID makes the UID valid. A value
// added here that might not read back, such as a number, would need one.
json writePreferences(const GlobalPreferences& preferences) {
    json object = json::object();
    object["processingEnabled"] = preferences.processingEnabled;
    object["followDefaultDevice"] = preferences.followDefaultDevice;
    if (preferences.selectedDeviceUID) {
        writeUID(object, "selectedDeviceUID", *preferences.selectedDeviceUID);
    }
    object["launchAtLogin"] = preferences.launchAtLogin;
    object["livePreviewEnabled"] = preferences.livePreviewEnabled;
    return object;
}

template <class Write>
EncodeResult encodeDocument(Flavour flavour, Write write) {
    try {
        Writer writer(flavour);
        const json document = write(writer);
        // Must come before the dump, because a tree built after a failure may hold nulls in place
        // of the refused values.
        if (writer.failed()) {
            return writer.error();
        }
        // Device names come from the system and need not be valid UTF-8; replacing bad bytes beats failing
        // the whole save. (UIDs, which must not change, are made valid above.)
        const int indent = flavour == Flavour::file ? 2 : -1;
        std::string text = document.dump(indent, ' ', false, json::error_handler_t::replace);
        if (flavour == Flavour::file) {
            text += '\n';
        }
        return text;
    } catch (const std::bad_alloc&) {
        return EncodeError{"not enough memory to write the settings"};
    }
}

// ---- Reading ----

// Records the first failure; each read returns nothing from then on and the caller gives up.
class Reader {
public:
    explicit Reader(Flavour flavour) : m_flavour(flavour) {}

    Flavour flavour() const { return m_flavour; }
    bool failed() const { return m_error.has_value(); }
    // Requires failed(), as Writer::error() does.
    const DecodeError& error() const { return *m_error; }

    void fail(const Location& at, std::string_view message) {
        if (!m_error) {
            m_error = DecodeError{describe(at, message)};
        }
    }

private:
    Flavour m_flavour;
    std::optional<DecodeError> m_error;
};

// A member counts as absent when it is missing or null.
const json* presentMember(const json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

template <class Read>
auto readRequired(Reader& reader, const json& object, const Location& parent, const char* name, Read read)
    -> decltype(read(reader, object, parent)) {
    // A named local, because the read function and any nested locations it makes point back to it
    // for the whole call.
    const Location at = parent.child(name);
    const json* value = presentMember(object, name);
    if (value == nullptr) {
        reader.fail(at, "required member is missing");
        return std::nullopt;
    }
    return read(reader, *value, at);
}

template <class Read>
auto readOptional(Reader& reader, const json& object, const Location& parent, const char* name, Read read)
    -> decltype(read(reader, object, parent)) {
    const json* value = presentMember(object, name);
    if (value == nullptr) {
        // Absence is no failure, so nothing is recorded. A member that is present but malformed
        // also yields nothing, yet records an error; callers tell the two apart with
        // reader.failed().
        return std::nullopt;
    }
    return read(reader, *value, parent.child(name));
}

std::optional<bool> readBool(Reader& reader, const json& value, const Location& at) {
    if (!value.is_boolean()) {
        reader.fail(at, "expected true or false");
        return std::nullopt;
    }
    return value.get<bool>();
}

std::optional<std::string> readString(Reader& reader, const json& value, const Location& at) {
    if (!value.is_string()) {
        reader.fail(at, "expected a string");
        return std::nullopt;
    }
    return value.get<std::string>();
}

// A wrong type and bad digits are reported alike. Either one fails the surrounding record, even
// when the readable UID beside it is fine.
std::optional<std::string> readHexBytes(Reader& reader, const json& value, const Location& at) {
    std::optional<std::string> bytes =
        value.is_string() ? bytesOfHex(value.get_ref<const std::string&>()) : std::nullopt;
    if (!bytes) {
        reader.fail(at, "expected bytes in hexadecimal");
    }
    return bytes;
}

// The UID under `member`, or the exact bytes beside it when it was written with them (writeUID). Bytes that
// no longer match the readable form are left aside: the UID was edited by hand, and the edit wins.
std::optional<std::string> readUID(Reader& reader, const json& object, const Location& parent,
                                   const char* member, const char* bytesMember, bool required) {
    std::optional<std::string> uid = required ? readRequired(reader, object, parent, member, readString)
                                              : readOptional(reader, object, parent, member, readString);
    const std::optional<std::string> bytes = readOptional(reader, object, parent, bytesMember, readHexBytes);
    // The bytes count only if making them valid gives exactly the readable text. With "61ff"
    // beside "a" plus U+FFFD the bytes win; once the text is edited to "b" they no longer match
    // and "b" is kept. Bytes without a readable UID are ignored.
    if (uid && bytes && validUTF8(*bytes) == *uid) {
        uid = *bytes;
    }
    return uid;
}

// Integer literals are accepted too, so an intensity of 1 reads as 1.0.
std::optional<double> readNumber(Reader& reader, const json& value, const Location& at) {
    if (!value.is_number()) {
        reader.fail(at, "expected a number");
        return std::nullopt;
    }
    // An infinity would be written back as null and the payload would no longer load. The nlohmann we build
    // against already refuses literals like 1e400 while parsing; this keeps the guarantee independent of
    // that.
    const double number = value.get<double>();
    if (!std::isfinite(number)) {
        reader.fail(at, "number is out of range");
        return std::nullopt;
    }
    return number;
}

std::optional<float> readFloat(Reader& reader, const json& value, const Location& at) {
    const std::optional<double> number = readNumber(reader, value, at);
    if (!number) {
        return std::nullopt;
    }
    // Checked before the cast, because converting a double beyond the range of float is undefined
    // behaviour. 1e39, for example, is a valid double but stops here.
    if (std::fabs(*number) > static_cast<double>(std::numeric_limits<float>::max())) {
        reader.fail(at, "number is out of range for a 32-bit float");
        return std::nullopt;
    }
    return static_cast<float>(*number);
}

std::optional<int> readSchemaVersion(Reader& reader, const json& value, const Location& at) {
    constexpr auto lowest = static_cast<double>(std::numeric_limits<int>::min());
    constexpr auto highest = static_cast<double>(std::numeric_limits<int>::max());
    // Has to come before the signed test, since is_number_integer() is also true for unsigned
    // values. Read as signed, 18446744073709551615 would turn into -1 and pass the range check.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
            reader.fail(at, "number is out of range");
            return std::nullopt;
        }
        return static_cast<int>(value.get<std::uint64_t>());
    }
    // Only negative literals get here from the parser, because it holds non-negative ones as
    // unsigned.
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
            reader.fail(at, "number is out of range");
            return std::nullopt;
        }
        return static_cast<int>(number);
    }
    // A float literal such as 1.0 still names a whole version.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 1.5 is refused here as not whole, while an infinity or NaN passes on to the range test
        // so that it is reported as out of range.
        if (std::isfinite(number) && std::trunc(number) != number) {
            reader.fail(at, "expected a whole number");
            return std::nullopt;
        }
        // Written as a negated "inside" test so that NaN, for which every comparison is false, is
        // refused as well. Both limits are exact as doubles, so the cast that follows cannot
        // overflow.
        if (!(number >= lowest && number <= highest)) {
            reader.fail(at, "number is out of range");
            return std::nullopt;
        }
        return static_cast<int>(number);
    }
    reader.fail(at, "expected a whole number");
    return std::nullopt;
}

std::optional<SoundMode> readMode(Reader& reader, const json& value, const Location& at) {
    const std::optional<SoundMode> mode =
        value.is_string() ? soundModeFromRawValue(value.get_ref<const std::string&>()) : std::nullopt;
    if (!mode) {
        // The names in this text are separate from soundModeFromRawValue, which decides what is
        // accepted; a new mode needs both changed.
        reader.fail(at, R"(expected "balanced", "dialogue" or "night")");
    }
    return mode;
}

std::optional<Timestamp> readDate(Reader& reader, const json& value, const Location& at) {
    if (reader.flavour() == Flavour::file) {
        // A number is refused here even if it would be a valid stored date. No range check
        // follows, because parseISODate returns only dates in range.
        const std::optional<double> seconds =
            value.is_string() ? parseISODate(value.get_ref<const std::string&>()) : std::nullopt;
        if (!seconds) {
            reader.fail(at, "expected a UTC date like 2025-03-14T09:26:53Z");
            return std::nullopt;
        }
        return Timestamp{*seconds};
    }
    const std::optional<double> seconds = readNumber(reader, value, at);
    if (!seconds) {
        return std::nullopt;
    }
    // A finite number can still lie outside the years 1 to 9999, and such a date could not be
    // written again by Writer::date.
    if (!dateInRange(*seconds)) {
        reader.fail(at, dateRangeMessage);
        return std::nullopt;
    }
    return Timestamp{*seconds};
}

// Called before any member is looked up, so a wrong type is reported as such and not as a missing
// first member.
bool expectObject(Reader& reader, const json& value, const Location& at) {
    if (!value.is_object()) {
        reader.fail(at, "expected an object");
        return false;
    }
    return true;
}

std::optional<CalibrationRecord> readCalibration(Reader& reader, const json& value, const Location& at) {
    if (!expectObject(reader, value, at)) {
        return std::nullopt;
    }
    const auto completedAt = readRequired(reader, value, at, "completedAt", readDate);
    const auto volumeAtCalibration = readOptional(reader, value, at, "volumeAtCalibration", readFloat);
    const auto needsConfirmation = readRequired(reader, value, at, "needsConfirmation", readBool);
    // One check after all the reads is enough: a required read comes back empty only after
    // recording a failure, so the dereferences below are sound. It also catches a malformed
    // optional member, which would otherwise pass as absent.
    if (reader.failed()) {
        return std::nullopt;
    }
    return CalibrationRecord{
        .completedAt = *completedAt,
        .volumeAtCalibration = volumeAtCalibration,
        .needsConfirmation = *needsConfirmation,
    };
}

// Members are read in a fixed order and the first failure stays, so a profile with several faults
// reports the one read first. The numbers are checked only for being finite, not against a range.
std::optional<DeviceProfile> readProfile(Reader& reader, const json& value, const Location& at) {
    if (!expectObject(reader, value, at)) {
        return std::nullopt;
    }
    auto deviceUID = readUID(reader, value, at, "deviceUID", "deviceUIDBytes", true);
    auto deviceName = readRequired(reader, value, at, "deviceName", readString);
    auto calibration = readOptional(reader, value, at, "calibration", readCalibration);
    const auto mode = readRequired(reader, value, at, "mode", readMode);
    const auto intensity = readRequired(reader, value, at, "intensity", readNumber);
    const auto dialogueClarity = readRequired(reader, value, at, "dialogueClarity", readNumber);
    const auto volume = readOptional(reader, value, at, "volume", readNumber);
    const auto muted = readOptional(reader, value, at, "muted", readBool);
    if (reader.failed()) {
        return std::nullopt;
    }
    // Payloads without "volume" or "muted" still load, as full volume 1.0 and not muted. A present
    // value of the wrong type does not get the default; it has already failed the profile above.
    return DeviceProfile{
        .deviceUID = std::move(*deviceUID),
        .deviceName = std::move(*deviceName),
        .calibration = std::move(calibration),
        .mode = *mode,
        .intensity = *intensity,
        .dialogueClarity = *dialogueClarity,
        .volume = volume.value_or(1.0),
        .muted = muted.value_or(false),
    };
}

std::optional<std::vector<DeviceProfile>> readProfiles(Reader& reader, const json& value,
                                                       const Location& at) {
    if (!value.is_array()) {
        reader.fail(at, "expected an array");
        return std::nullopt;
    }
    std::vector<DeviceProfile> profiles;
    profiles.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        std::optional<DeviceProfile> profile = readProfile(reader, value[i], at.element(i));
        if (!profile) {
            // One bad entry refuses the whole list. readProfilesByEntry is the variant that goes
            // on to the next entry.
            return std::nullopt;
        }
        profiles.push_back(std::move(*profile));
    }
    return profiles;
}

std::optional<GlobalPreferences> readPreferences(Reader& reader, const json& value, const Location& at) {
    if (!expectObject(reader, value, at)) {
        return std::nullopt;
    }
    const auto processingEnabled = readRequired(reader, value, at, "processingEnabled", readBool);
    const auto followDefaultDevice = readRequired(reader, value, at, "followDefaultDevice", readBool);
    // The only member here that may be absent, which leaves selectedDeviceUID empty in the result.
    auto selectedDeviceUID = readUID(reader, value, at, "selectedDeviceUID", "selectedDeviceUIDBytes", false);
    const auto launchAtLogin = readRequired(reader, value, at, "launchAtLogin", readBool);
    const auto livePreviewEnabled = readRequired(reader, value, at, "livePreviewEnabled", readBool);
    if (reader.failed()) {
        return std::nullopt;
    }
    return GlobalPreferences{
        .processingEnabled = *processingEnabled,
        .followDefaultDevice = *followDefaultDevice,
        .selectedDeviceUID = std::move(selectedDeviceUID),
        .launchAtLogin = *launchAtLogin,
        .livePreviewEnabled = *livePreviewEnabled,
    };
}

// A version that is a whole number within int is handed on without being judged, but the rest must
// still fit the current readers, so a document with another layout can fail before the caller sees
// its version.
std::optional<SettingsExport> readSettingsFile(Reader& reader, const json& value, const Location& at) {
    if (!expectObject(reader, value, at)) {
        return std::nullopt;
    }
    const auto schemaVersion = readRequired(reader, value, at, "schemaVersion", readSchemaVersion);
    auto globalPreferences = readRequired(reader, value, at, "globalPreferences", readPreferences);
    auto deviceProfiles = readRequired(reader, value, at, "deviceProfiles", readProfiles);
    if (reader.failed()) {
        return std::nullopt;
    }
    return SettingsExport{
        .schemaVersion = *schemaVersion,
        .globalPreferences = std::move(*globalPreferences),
        .deviceProfiles = std::move(*deviceProfiles),
    };
}

std::optional<StoredProfilesByEntry> readProfilesByEntry(Reader& reader, const json& value,
                                                         const Location& at) {
    if (!value.is_array()) {
        reader.fail(at, "expected an array");
        return std::nullopt;
    }
    StoredProfilesByEntry read;
    read.profiles.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Each entry needs its own Reader: a failure stays recorded, so with a shared one every
        // entry after the first bad one would be refused too.
        Reader entryReader(reader.flavour());
        if (std::optional<DeviceProfile> profile = readProfile(entryReader, value[i], at.element(i))) {
            read.profiles.push_back(std::move(*profile));
        } else {
            // Each array element lands in exactly one of the two lists, and errors keep the index
            // in the document. If only the middle of three entries is bad, profiles holds two and
            // the error starts with "deviceProfiles[1]".
            read.undecodable.push_back(entryReader.error());
        }
    }
    return read;
}

// The members each record's reader looks at, the alternative spellings of a UID included.
constexpr std::array<std::string_view, 6> preferencesMembers = {"processingEnabled", "followDefaultDevice",
                                                                "selectedDeviceUID", "selectedDeviceUIDBytes",
                                                                "launchAtLogin",     "livePreviewEnabled"};
// Has to be kept in step with readProfile. A name read there but missing here would be reported as
// unknown although it is loaded.
constexpr std::array<std::string_view, 9> profileMembers = {"deviceUID",       "deviceUIDBytes", "deviceName",
                                                            "calibration",     "mode",           "intensity",
                                                            "dialogueClarity", "volume",         "muted"};
// Checked against the nested calibration object, in step with readCalibration.
constexpr std::array<std::string_view, 3> calibrationMembers = {"completedAt", "volumeAtCalibration",
                                                                "needsConfirmation"};

template <std::size_t count>
void collectUnknownMembers(const json& object, const std::array<std::string_view, count>& known,
                           const Location& at, std::vector<std::string>& unknown) {
    // A wrong type is left to the decoding functions to report; here it just has no members to
    // list.
    if (!object.is_object()) {
        return;
    }
    for (const auto& [name, member] : object.items()) {
        // A null member counts as absent, so dropping it loses nothing.
        if (!member.is_null() && std::find(known.begin(), known.end(), name) == known.end()) {
            unknown.push_back(at.render() + "." + validUTF8(name));
        }
    }
}

std::vector<std::string> unknownMembers(std::string_view bytes,
                                        void (*collect)(const json&, std::vector<std::string>&)) {
    std::vector<std::string> unknown;
    // Done on the raw bytes, before parsing, so that a tree nested beyond the limit is not built
    // at all.
    if (nestsTooDeeply(bytes)) {
        return unknown;
    }
    try {
        collect(json::parse(bytes.data(), bytes.data() + bytes.size()), unknown);
    } catch (const json::exception&) {
        // The list is either complete or empty; names gathered before an exception are dropped.
        unknown.clear();
    } catch (const std::bad_alloc&) {
        unknown.clear();
    }
    return unknown;
}

// The result type is taken from what read returns, so one template serves every record. The
// contract for read is that it records a failure in the Reader whenever it returns nothing,
// because the error is then fetched unconditionally.
template <class Read>
auto decodeDocument(std::string_view bytes, Flavour flavour, const Location& root, Read read)
    -> DecodeResult<typename decltype(read(std::declval<Reader&>(), json(), root))::value_type> {
    // As in unknownMembers, depth is limited before the parser sees the bytes.
    if (nestsTooDeeply(bytes)) {
        return DecodeError{"nested more than " + std::to_string(maxNestingDepth) + " levels deep"};
    }
    try {
        const json document = json::parse(bytes.data(), bytes.data() + bytes.size());
        Reader reader(flavour);
        auto value = read(reader, document, root);
        if (!value) {
            return reader.error();
        }
        return std::move(*value);
    } catch (const json::parse_error& error) {
        // parse_error derives from json::exception, so this handler must stay ahead of the general
        // one, or syntax errors would lose their line and column.
        return DecodeError{syntaxErrorPlace(error) + ": not valid JSON"};
    } catch (const json::exception& error) {
        // Number literals too large for a double (the parser refuses 1e400 itself).
        return DecodeError{"not valid JSON: " + parserMessage(error.what())};
    } catch (const std::bad_alloc&) {
        return DecodeError{"not enough memory to read the settings"};
    }
}

// The stored payloads are named after their defaults keys, so a description reads the same in both forms.
constexpr Location storedPreferencesRoot{nullptr, "globalPreferences", 0};
// A constant of static lifetime, so the locations derived from it always have a valid parent.
constexpr Location storedProfilesRoot{nullptr, "deviceProfiles", 0};
// No parent and no name: it renders as nothing, and paths in the settings file start at the member
// name.
constexpr Location fileRoot{};

} // namespace

// The Writer goes unused because no preference can fail to be written, which leaves lack of memory
// as the error to expect.
EncodeResult encodeStoredPreferences(const GlobalPreferences& preferences) {
    return encodeDocument(Flavour::stored, [&](Writer&) { return writePreferences(preferences); });
}

EncodeResult encodeStoredProfiles(const std::vector<DeviceProfile>& profiles) {
    return encodeDocument(
        Flavour::stored, [&](Writer& writer) { return writeProfiles(writer, profiles, storedProfilesRoot); });
}

DecodeResult<GlobalPreferences> decodeStoredPreferences(std::string_view bytes) {
    return decodeDocument(bytes, Flavour::stored, storedPreferencesRoot, readPreferences);
}

// All or nothing: a single unreadable profile gives an error for the whole payload, whereas
// decodeStoredProfilesByEntry keeps the others.
DecodeResult<std::vector<DeviceProfile>> decodeStoredProfiles(std::string_view bytes) {
    return decodeDocument(bytes, Flavour::stored, storedProfilesRoot, readProfiles);
}

DecodeResult<StoredProfilesByEntry> decodeStoredProfilesByEntry(std::string_view bytes) {
    return decodeDocument(bytes, Flavour::stored, storedProfilesRoot, readProfilesByEntry);
}

std::vector<std::string> unknownStoredPreferencesMembers(std::string_view bytes) {
    // The lambda must not capture anything, since unknownMembers takes a plain function pointer.
    return unknownMembers(bytes, [](const json& document, std::vector<std::string>& unknown) {
        collectUnknownMembers(document, preferencesMembers, storedPreferencesRoot, unknown);
    });
}

std::vector<std::string> unknownStoredProfilesMembers(std::string_view bytes) {
    return unknownMembers(bytes, [](const json& document, std::vector<std::string>& unknown) {
        if (!document.is_array()) {
            return;
        }
        for (std::size_t i = 0; i < document.size(); ++i) {
            const Location at = storedProfilesRoot.element(i);
            collectUnknownMembers(document[i], profileMembers, at, unknown);
            // Entries that are not objects are skipped, as they have no calibration to look into.
            // A null calibration is skipped too, because presentMember treats it as absent.
            if (document[i].is_object()) {
                if (const json* calibration = presentMember(document[i], "calibration")) {
                    collectUnknownMembers(*calibration, calibrationMembers, at.child("calibration"), unknown);
                }
            }
        }
    });
}

// Dates are the one part that loses detail here, down to whole seconds. Members come out sorted by
// name whatever the order of these assignments, because json keeps its objects in a sorted map.
EncodeResult encodeSettingsFile(const SettingsExport& settings) {
    return encodeDocument(Flavour::file, [&](Writer& writer) {
        json object = json::object();
        object["schemaVersion"] = settings.schemaVersion;
        object["globalPreferences"] = writePreferences(settings.globalPreferences);
        object["deviceProfiles"] =
            writeProfiles(writer, settings.deviceProfiles, fileRoot.child("deviceProfiles"));
        return object;
    });
}

DecodeResult<SettingsExport> decodeSettingsFile(std::string_view bytes) {
    return decodeDocument(bytes, Flavour::file, fileRoot, readSettingsFile);
}

} // namespace calmora
