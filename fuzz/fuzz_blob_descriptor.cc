// The blob descriptor reader (parse_descriptor) and writer.
//
// Checked for every input:
//  - the reader's outcome equals that of a second reader built from the
//    generic record codec (proto/record.h), which follows the same map,
//    array, bin and key rules: the same descriptor, or a refusal with the
//    same text;
//  - a refusal is Malformed "malformed BlobRef descriptor: " plus one of the
//    documented forms (Invalid "BlobRef descriptor exceeds 4096 bytes" only
//    for longer input);
//  - a decoded descriptor re-encodes to 111..191 bytes starting with a
//    fixmap of 8, decodes back to itself, and its encoding is a fixed point;
//  - the heap a decode uses stays a small multiple of its input, whatever
//    counts the input declares.
#include <array>
#include <limits>

#include "fuzz_support.h"
#include "transport/blob/descriptor.h"

namespace corvane::fuzz {

using transport::blob::BlobDescriptor;
using transport::blob::BlobError;

// ---- the reference reader: the record codec with the descriptor's fields ----------

template <class N>
struct Int {
  // Wrapping the value in Int sends decoding of this field through the read_value overload below
  // rather than the codec's own integer reader.
  N v{};
};

// Gives the type name that the refusal texts carry, which documented() lists in kTypes and
// kRanges. Any N other than the three tested falls through to "u64".
template <class N>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<N, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<N, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<N, std::int32_t>) return "i32";
  return "u64";
}

// Takes an integer of either sign and refuses any other item as invalid type. Widening to 128 bits
// lets both the u64 maximum and negative i64 values compare exactly against N's bounds.
template <class N>
Status<proto::DecodeError> read_value(proto::Cursor&, const proto::Item& it, Int<N>& out) {
  using proto::Type;
  // Exact arithmetic in 128 bits: an independent range check.
  __int128 v;
  if (it.type == Type::UInt) {
    v = it.u;
  } else if (it.type == Type::SInt) {
    v = it.i;
  } else {
    return err(proto::invalid_type(it, int_name<N>()));
  }
  // For example, SInt -1 read as u32 gives v = -1 below 0, so it is "invalid value" for "u32".
  // UInt 2^31 read as i32 exceeds INT32_MAX and is refused the same way.
  if (v < static_cast<__int128>(std::numeric_limits<N>::min()) ||
      v > static_cast<__int128>(std::numeric_limits<N>::max())) {
    return err(proto::invalid_value(it, int_name<N>()));
  }
  out.v = static_cast<N>(v);
  return Unit{};
}

template <std::size_t N>
struct ByteArray {
  std::array<std::uint8_t, N> v{};
};

// Accepts either bin or array form for a fixed N-byte field. A bin of at least N bytes has its
// first N copied, and a shorter bin is refused with invalid length.
template <std::size_t N>
Status<proto::DecodeError> read_value(proto::Cursor& c, const proto::Item& it, ByteArray<N>& out) {
  using proto::Type;
  const std::string expected = "an array of length " + std::to_string(N);
  if (it.type == Type::Bin) {
    if (it.data.size() < N) return err(proto::detail::invalid_length(it.data.size(), expected));
    std::memcpy(out.v.data(), it.data.data(), N);
    return Unit{};
  }
  if (it.type != Type::Array) return err(proto::invalid_type(it, expected));
  std::uint32_t k = 0;
  // At most N elements are read, so a declared count of millions costs no more than N reads. An
  // element's own error is returned before any length error is reported.
  for (; k < it.count && k < N; ++k) {
    auto el = c.next();
    if (!el) return err(std::move(el).error());
    Int<std::uint8_t> b;
    if (auto s = read_value(c, *el, b); !s) return s;
    out.v[k] = b.v;
  }
  // Length is judged only after the loop. An array of 40 for boot reads 32 elements and then fails
  // with array_too_long(32), while an array of 5 fails with invalid_length(5, ...).
  if (it.count < N) return err(proto::detail::invalid_length(it.count, expected));
  if (it.count > N) return err(proto::detail::array_too_long(N));
  c.leave();
  return Unit{};
}

// Mirrors BlobDescriptor field for field, with each value wrapped so that read_value above decodes
// it.
struct RefDescriptor {
  Int<std::uint8_t> version;
  ByteArray<32> boot;
  Int<std::uint32_t> owner_pid;
  Int<std::int32_t> fd;
  Int<std::uint64_t> size, device, inode;
  ByteArray<16> token;
};

}  // namespace corvane::fuzz

// Tells read_record the record's name and its eight keys. The name is the "BlobDescriptor" seen in
// refusal texts, and the keys are the kFields that documented() accepts.
template <>
struct corvane::proto::RecordFields<corvane::fuzz::RefDescriptor> {
  using D = corvane::fuzz::RefDescriptor;
  static constexpr std::string_view name = "BlobDescriptor";
  static constexpr auto fields = std::tuple{
      field("version", &D::version), field("boot", &D::boot),     field("owner_pid", &D::owner_pid),
      field("fd", &D::fd),           field("size", &D::size),     field("device", &D::device),
      field("inode", &D::inode),     field("token", &D::token)};
};

namespace corvane::fuzz {

// Returns the codec's bare error text, which the entry point compares with parse_descriptor's text
// minus its prefix. Anything after the one top-level value is refused.
Result<BlobDescriptor, std::string> reference_parse(ByteView input) {
  proto::Cursor c(input);
  RefDescriptor r;
  auto s = proto::read_record(c, r);
  if (!s) return err(std::move(s).error());
  if (!c.at_end()) return err(std::string("trailing bytes after MessagePack value"));
  BlobDescriptor d;
  d.version = r.version.v;
  d.boot = r.boot.v;
  d.owner_pid = r.owner_pid.v;
  d.fd = r.fd.v;
  d.size = r.size.v;
  d.device = r.device.v;
  d.inode = r.inode.v;
  d.token = r.token.v;
  return d;
}

// ---- documented refusal texts ------------------------------------------------------

bool documented(std::string_view t) {
  using detail::ends;
  using detail::starts;
  // Holds the texts that have no variable part.
  static const std::set<std::string_view> kFixed = {
      "unexpected end of MessagePack input", "depth limit exceeded", "invalid MessagePack marker 0xc1",
      "trailing bytes after MessagePack value", "array had incorrect length, expected 8",
      "array had incorrect length, expected 32", "array had incorrect length, expected 16"};
  if (kFixed.count(t)) return true;
  static const std::set<std::string_view> kFields = {"version", "boot",   "owner_pid", "fd",
                                                     "size",    "device", "inode",     "token"};
  // Accepted only when the name between the backticks is one of the eight fields. For example,
  // "missing field `fd`" strips the 15-character template and the closing backtick, leaving "fd".
  for (std::string_view tmpl : {"missing field `", "duplicate field `"}) {
    if (starts(t, tmpl) && ends(t, "`")) return kFields.count(t.substr(tmpl.size(), t.size() - tmpl.size() - 1)) > 0;
  }
  // The stated length must fall below what was expected. "invalid length 3, expected an array of
  // length 16" passes because 3 < 16, while an unknown expectation sets wanted to 0 and so always
  // fails.
  if (starts(t, "invalid length ")) {
    auto rest = t.substr(15);
    auto comma = rest.find(", expected ");
    if (comma == std::string_view::npos) return false;
    auto n = detail::number(rest.substr(0, comma));
    auto e = rest.substr(comma + 11);
    std::uint64_t wanted = e == "struct BlobDescriptor with 8 elements" ? 8
                           : e == "an array of length 32"                ? 32
                           : e == "an array of length 16"                ? 16
                                                                         : 0;
    return n && *n < wanted;
  }
  static const std::set<std::string_view> kTypes = {
      "struct BlobDescriptor", "field identifier", "an array of length 32", "an array of length 16",
      "u8", "u32", "i32", "u64"};
  static const std::set<std::string_view> kRanges = {"u8", "u32", "i32", "u64"};
  bool type = starts(t, "invalid type: ");
  if (type || starts(t, "invalid value: ")) {
    auto rest = t.substr(type ? 14 : 15);
    // Every occurrence of ", expected " is tried, because the found part may itself contain it. A
    // split counts only where detail::description accepts the part before it.
    for (auto at = rest.find(", expected "); at != std::string_view::npos; at = rest.find(", expected ", at + 1)) {
      auto found = rest.substr(0, at);
      auto expected = rest.substr(at + 11);
      if (!detail::description(found)) continue;
      if (type && kTypes.count(expected)) return true;
      // Range refusals must name an integer as what was found.
      if (!type && starts(found, "integer `") && kRanges.count(expected)) return true;
    }
  }
  return false;
}

}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  using namespace corvane::fuzz;
  using transport::blob::encode_descriptor;
  using transport::blob::parse_descriptor;
  const ByteView input(data, size);

  // The heap window spans only this parse, so the re-encoding further down is not measured.
  HeapWindow heap;
  auto r = parse_descriptor(input);
  check_heap(heap, size, input);

  // Oversized input is checked against the cap alone, since the reference reader applies no cap.
  if (size > transport::blob::kMaxDescriptorBytes) {
    FUZZ_CHECK(!r.ok() && r.error().kind() == BlobError::Kind::Invalid &&
                   r.error().display() == "BlobRef descriptor exceeds 4096 bytes",
               "input over the cap was not refused by it");
    return 0;
  }
  auto expected = reference_parse(input);
  // For a refusal, the kind, prefix and documented form are checked first. The record codec must
  // then refuse too, with the same inner text.
  if (!r.ok()) {
    const std::string text = r.error().display();
    constexpr std::string_view kPrefix = "malformed BlobRef descriptor: ";
    FUZZ_CHECK(r.error().kind() == BlobError::Kind::Malformed, "refusal is not Malformed: " + text);
    FUZZ_CHECK(text.rfind(kPrefix, 0) == 0, "refusal lacks the prefix: " + text);
    const std::string inner = text.substr(kPrefix.size());
    FUZZ_CHECK(documented(inner), "undocumented refusal: " + text + " from " + hex(input));
    FUZZ_CHECK(!expected.ok(), "refused what the record codec reads: " + text + " from " + hex(input));
    FUZZ_CHECK(expected.error() == inner,
               "refused with another text than the record codec (" + expected.error() + "): " + text + " from " +
                   hex(input));
    return 0;
  }
  // For a success, the record codec must produce the very same descriptor.
  FUZZ_CHECK(expected.ok(), "decoded what the record codec refuses (" + expected.error() + "): " + hex(input));
  FUZZ_CHECK(*expected == *r, "decoded another descriptor than the record codec: " + hex(input));

  proto::Bytes written = encode_descriptor(*r);
  FUZZ_CHECK(written.size() >= 111 && written.size() <= 191 && written[0] == 0x88,
             "writer output out of shape: " + hex(written));
  // Decoding the writer's bytes must give the descriptor back, and re-encoding that result must
  // reproduce the bytes exactly.
  auto again = parse_descriptor(written);
  FUZZ_CHECK(again.ok() && *again == *r, "re-encoded descriptor does not decode to itself: " + hex(written));
  FUZZ_CHECK(encode_descriptor(*again) == written, "the encoding is not a fixed point: " + hex(written));
  return 0;
}
