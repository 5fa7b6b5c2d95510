/*
 * Checks that EmbeddedResources::Load returns each prompt template byte for byte as it sits in
 * src/Morvantel.Cli.Core/Resources. Each template must use CRLF line endings throughout and
 * contain its placeholders. Unknown or miscased names must throw InvalidOperationError, whose
 * message names the resource under the Morvantel.Cli.Core.Resources. prefix. SourceBytes reads the
 * on-disk file relative to TestsSourceDir for the comparison.
 */
#include "Morvantel.Cli.Core/Resources/EmbeddedResources.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Support/TestPaths.h"

namespace morvantel::core {
namespace {

// Reads in binary mode so the bytes are compared exactly as stored, line endings included.
std::string SourceBytes(const std::string& name) {
  std::ifstream in(
      std::filesystem::path(testing::TestsSourceDir()) / "../src/Morvantel.Cli.Core/Resources" / name,
      std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(EmbeddedResourcesTest, TemplatesAreEmbeddedByteForByte) {
  struct Case {
    const char* name;
    const char* opening;
    std::vector<const char*> placeholders;
  };
  // The opening for prompt-review.txt includes its CRLF, so its first line must end right after
  // the three placeholders.
  const Case cases[] = {
      {"prompt-eval-question.txt",
       "You are an expert evaluator of AI coding assistant sessions.",
       {"{SESSION_ID}", "{EVAL_RUN_ID}", "{CATEGORY}", "{QUESTION_ID}", "{TRACE_JSON}", "{QUESTION_TEXT}"}},
      {"prompt-eval-question-tools.txt",
       "You are an expert evaluator of AI coding assistant sessions.",
       {"{SESSION_ID}", "{EVAL_RUN_ID}", "{CATEGORY}", "{QUESTION_ID}", "{QUESTION_TEXT}"}},
      {"prompt-eval-retrospective.txt",
       "You are reviewing an already-scored Claude Code session. Thirteen judge calls",
       {"{SESSION_META}", "{VERDICTS_JSON}"}},
      {"prompt-review.txt",
       "You are helping a reviewer understand PR #{prNumber} in {owner}/{repo}.\r\n",
       {"{prNumber}", "{owner}", "{repo}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = EmbeddedResources::Load(c.name);
    EXPECT_EQ(text, SourceBytes(c.name));
    EXPECT_TRUE(text.starts_with(c.opening));
    EXPECT_NE(text.find("\r\n"), std::string::npos);
    // Walks each line feed, starting one past the previous one, and requires a carriage return
    // before every one.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      ASSERT_EQ(text[at - 1], '\r') << "a bare line feed at " << at;
    }
    for (const char* placeholder : c.placeholders)
      EXPECT_NE(text.find(placeholder), std::string::npos) << placeholder;
  }
  // The tools variant must not carry the trace placeholder that the plain question template has.
  EXPECT_EQ(EmbeddedResources::Load("prompt-eval-question-tools.txt").find("{TRACE_JSON}"),
            std::string::npos);
  // The review template ends without a final line break.
  EXPECT_FALSE(EmbeddedResources::Load("prompt-review.txt").ends_with("\n"));
}

TEST(EmbeddedResourcesTest, UnknownOrMiscasedNameFails) {
  // Lookup is case-sensitive, and an empty name fails too. For example, "Prompt-Review.txt" gives
  // "Embedded resource 'Morvantel.Cli.Core.Resources.Prompt-Review.txt' not found".
  for (const char* name : {"prompt-missing.txt", "Prompt-Review.txt", ""}) {
    try {
      EmbeddedResources::Load(name);
      // Reached only if Load returns instead of throwing.
      FAIL() << name;
    } catch (const InvalidOperationError& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("Embedded resource 'Morvantel.Cli.Core.Resources.") + name + "' not found");
    }
  }
}

}  // namespace
}  // namespace morvantel::core
