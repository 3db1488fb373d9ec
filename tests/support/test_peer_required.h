// A test peer or guest image that scripts/deps installs. Where it is
// missing the case cannot run: on a developer's machine it is skipped with
// the reason; under CI (CI set, as .ci/run does), where scripts/deps has
// run, its absence is a fault of the install and fails the case.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#define REQUIRE_TEST_PEER(missing_reason)                                     \
  do {                                                                        \
    const std::string why_missing_ = (missing_reason);                        \
    if (!why_missing_.empty()) {                                              \
      if (std::getenv("CI")) FAIL() << why_missing_ << " (scripts/deps installs it)"; \
      GTEST_SKIP() << why_missing_;                                           \
    }                                                                         \
  } while (0)
