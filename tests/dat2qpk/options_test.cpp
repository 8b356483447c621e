// The command line: hex values, input specs, the parser's outcomes and the split
// into pipeline options.
#include <gtest/gtest.h>

#include <sstream>

#include "common/text.hpp"
#include "dat2qpk/options.hpp"

namespace {

using dat2qpk::ArchiveProfile;

// parse_hex_u32 takes one optional 0x or 0X prefix, then one optional plus sign, and accepts any
// number of leading zeros. A minus sign, a second prefix or sign, or leading whitespace is an
// invalid digit. A bare "+" is an invalid digit, while a bare "0x" counts as empty.
TEST(ParseHexU32, AcceptsPrefixesAndRefusesWithTheTypedText) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> value;
    std::string_view reason;
  };
  const Case cases[] = {
      {"a9b4", 0xA9B4, ""},
      {"0XA9B4", 0xA9B4, ""},
      {"+A9B4", 0xA9B4, ""},
      {"0x+a9B4", 0xA9B4, ""},
      {"0x1A9B4", 0x1A9B4, ""},
      {"0xFFFFFFFF", 0xFFFFFFFF, ""},
      {"000000000000A9B4", 0xA9B4, ""},
      {"0x", std::nullopt, "cannot parse integer from empty string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"0x1_0", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"0x-", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {"0x0xA", std::nullopt, "invalid digit found in string"},
      {" A9B4", std::nullopt, "invalid digit found in string"},
      {"0x100000000", std::nullopt, "number too large to fit in target type"},
      // The first problem met from the left decides.
      {"100000000G", std::nullopt, "number too large to fit in target type"},
      {"G100000000", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    const auto result = common::parse_hex_u32(c.text);
    if (c.value) {
      ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error();
      EXPECT_EQ(*result, *c.value) << c.text;
    } else {
      ASSERT_FALSE(result.has_value()) << c.text;
      // Every failure message quotes the input as typed, followed by the reason.
      EXPECT_EQ(result.error(),
                "invalid hex u32 \"" + std::string(c.text) + "\": " + std::string(c.reason));
    }
  }
}

// Quotes and newlines in the input are escaped, so the message stays on one line.
TEST(ParseHexU32, QuotesTheTextInDebugForm) {
  EXPECT_EQ(common::parse_hex_u32("a\"b\n").error(),
            "invalid hex u32 \"a\\\"b\\n\": invalid digit found in string");
}

// from_str splits at the first '=' that is neither the first nor the last character. "a=="
// therefore gives namespace "a" and path "=", while a leading or trailing '=' leaves the whole
// text as the path. Spaces are kept as typed.
TEST(InputArg, SplitsAtTheFirstInnerEquals) {
  struct Case {
    std::string_view text;
    std::optional<std::string> ns;
    std::string path;
  };
  const Case cases[] = {
      {"eor/portal=client_portal.dat", "eor/portal", "client_portal.dat"},
      {"a=b=c", "a", "b=c"},
      {"a==", "a", "="},
      {"=x.dat", std::nullopt, "=x.dat"},
      {"x.dat=", std::nullopt, "x.dat="},
      {"=", std::nullopt, "="},
      {"client_cell_1.dat", std::nullopt, "client_cell_1.dat"},
      {" ns = x ", " ns ", " x "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dat2qpk::InputArg::from_str(c.text), (dat2qpk::InputArg{c.ns, c.path})) << c.text;
  }
}

// profile_from_name matches names exactly, case included, and reverses profile_name for every
// listed profile.
TEST(ArchiveProfile, NamesInDeclarationOrder) {
  std::string names;
  std::string debug_names;
  for (const auto profile : dat2qpk::ARCHIVE_PROFILES) {
    names += std::string(dat2qpk::profile_name(profile)) + " ";
    debug_names += std::string(dat2qpk::profile_debug_name(profile)) + " ";
    EXPECT_EQ(dat2qpk::profile_from_name(dat2qpk::profile_name(profile)), profile);
  }
  EXPECT_EQ(names, "pruned full micro boot ");
  EXPECT_EQ(debug_names, "Pruned Full Micro Boot ");
  EXPECT_EQ(dat2qpk::profile_from_name("Full"), std::nullopt);
}

struct Parsed {
  std::expected<dat2qpk::Args, dat2qpk::ParseExit> result;
  std::string out;
  std::string err;
};

// Inserts a program path as the first word, as a real argument vector would have, so that the
// tests list only the user's words.
Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/dat2qpk");
  std::ostringstream out;
  std::ostringstream err;
  auto result = dat2qpk::parse_args(words, out, err);
  return {std::move(result), out.str(), err.str()};
}

// Paths are returned raw, with any namespace= prefix still attached. Splitting happens later in
// options_from_args.
TEST(CommandLine, Defaults) {
  const auto parsed = parse({"eor/portal=client_portal.dat", "out.qpk"});
  ASSERT_TRUE(parsed.result.has_value()) << parsed.err;
  EXPECT_EQ(parsed.result->paths,
            (std::vector<std::string>{"eor/portal=client_portal.dat", "out.qpk"}));
  EXPECT_EQ(parsed.result->profile, ArchiveProfile::Full);
  EXPECT_EQ(parsed.result->boot_landblock, 0xA9B4u);
  EXPECT_EQ(parsed.out, "");
  EXPECT_EQ(parsed.err, "");
}

// Options may stand before, between or after positionals, in either the separate or the '=' form.
// A landblock wider than 16 bits is accepted at this stage.
TEST(CommandLine, ReadsEveryProfileAndTheBootLandblock) {
  for (const auto profile : dat2qpk::ARCHIVE_PROFILES) {
    const auto parsed = parse({"--profile", std::string(dat2qpk::profile_name(profile)), "a.dat",
                               "b.dat", "--boot-landblock=0x1A9B4", "out.qpk"});
    ASSERT_TRUE(parsed.result.has_value()) << parsed.err;
    EXPECT_EQ(parsed.result->profile, profile);
    EXPECT_EQ(parsed.result->boot_landblock, 0x1A9B4u);
    EXPECT_EQ(parsed.result->paths, (std::vector<std::string>{"a.dat", "b.dat", "out.qpk"}));
  }
}

// Every refusal gives status 2, leaves out empty and writes both the reason and the usage line to
// err. The cases cover too few paths, a profile name in the wrong case, unknown flags, an
// unsupported -p short form, bad hex, bytes that are not UTF-8 and a repeated --profile.
TEST(CommandLine, RefusesWithStatusTwoAndTheUsage) {
  struct Case {
    std::vector<std::string> words;
    std::string_view error;  // a part of the error message
  };
  const Case cases[] = {
      {{}, "paths"},
      {{"only.dat"}, "paths"},
      {{"--profile", "Full", "a.dat", "out.qpk"}, "pruned,full,micro,boot"},
      {{"--unknown", "a.dat", "out.qpk"}, "--unknown"},
      {{"-p", "full", "a.dat", "out.qpk"}, "-p"},
      {{"--boot-landblock", "0x", "a.dat", "out.qpk"},
       "invalid hex u32 \"0x\": cannot parse integer from empty string"},
      {{"--boot-landblock", "-1", "a.dat", "out.qpk"},
       "invalid hex u32 \"-1\": invalid digit found in string"},
      {{"a\xff.dat", "out.qpk"}, "invalid UTF-8"},
      {{"--profile", "full", "--profile", "boot", "a.dat", "out.qpk"}, "--profile"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.words);
    ASSERT_FALSE(parsed.result.has_value()) << ::testing::PrintToString(c.words);
    EXPECT_EQ(parsed.result.error().status, 2);
    EXPECT_EQ(parsed.out, "");
    EXPECT_NE(parsed.err.find(c.error), std::string::npos) << parsed.err;
    EXPECT_NE(parsed.err.find("Usage: dat2qpk [OPTIONS] [NAMESPACE=]DAT ... QPK"),
              std::string::npos)
        << parsed.err;
  }
}

// Help is returned as a ParseExit with status 0, and its text goes to out rather than err.
TEST(CommandLine, HelpListsEveryTextAndEndsWithStatusZero) {
  for (const std::string flag : {"-h", "--help"}) {
    const auto parsed = parse({flag});
    ASSERT_FALSE(parsed.result.has_value());
    EXPECT_EQ(parsed.result.error().status, 0);
    EXPECT_EQ(parsed.err, "");
    for (const std::string_view text : {
             "Strips one or more Asheron's Call DAT files into a namespace-aware QPK archive",
             "Usage: dat2qpk",
             "The last positional argument is always the output path. Use `namespace=path` for",
             "--profile PROFILE=full",
             "Archive profile to emit: pruned, full, micro, or boot. Defaults to full",
             "boot: Phase 5.0 obj 8 — bootstrap pack for the browser's manifest-mode resource "
             "source. See `StripperManifest::boot` for inclusion rules",
             "--boot-landblock BOOT_LANDBLOCK=0xA9B4",
             "Boot landblock when `--profile boot`. Hex (`0xA9B4`, default Orlenvale). Ignored for "
             "other profiles",
             "-V,--version",
         }) {
      EXPECT_NE(parsed.out.find(text), std::string::npos) << text << "\n" << parsed.out;
    }
  }
}

// Version output wins even when valid paths follow, and it ends parsing with status 0.
TEST(CommandLine, VersionEndsWithStatusZero) {
  for (const std::string flag : {"-V", "--version"}) {
    const auto parsed = parse({flag, "a.dat", "out.qpk"});
    ASSERT_FALSE(parsed.result.has_value());
    EXPECT_EQ(parsed.result.error().status, 0);
    EXPECT_EQ(parsed.out, "quillmere-tools 0.1.0\n");
    EXPECT_EQ(parsed.err, "");
  }
}

// The last path is always the output and is taken literally, even with '='. Each earlier path goes
// through the same split as InputArg::from_str.
TEST(Options, SplitsInputsButNeverTheOutput) {
  dat2qpk::Args args{
      .paths = {"eor/portal=client_portal.dat", "a=b=c", "=x.dat", "in.dat", "ns=out.qpk"},
      .profile = ArchiveProfile::Boot,
      .boot_landblock = 0x1234};
  const auto options = dat2qpk::options_from_args(args);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->output, std::filesystem::path("ns=out.qpk"));
  EXPECT_EQ(options->profile, ArchiveProfile::Boot);
  EXPECT_EQ(options->boot_landblock, 0x1234u);
  const std::vector<dat2qpk::DatInputSpec> inputs = {{"client_portal.dat", "eor/portal"},
                                                     {"b=c", "a"},
                                                     {"=x.dat", std::nullopt},
                                                     {"in.dat", std::nullopt}};
  EXPECT_EQ(options->inputs, inputs);
}

// With no paths at all, the debug form of the error shows a Validation error with its message.
TEST(Options, NoPathsIsAValidationError) {
  const auto options = dat2qpk::options_from_args(dat2qpk::Args{});
  ASSERT_FALSE(options.has_value());
  EXPECT_EQ(options.error().debug(),
            "Validation(\"dat2qpk requires at least one input and one output path\")");
}

}  // namespace
