// test_dir.h - a fresh working directory for the running GoogleTest case.
#ifndef SCENETEST_TEST_DIR_H
#define SCENETEST_TEST_DIR_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "scene_fixture.h"

namespace scenetest {

// A new, empty directory under the working directory, named after the
// running test's suite and name (any character but a letter or digit as _).
inline std::string makeTestDir() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string tag = std::string(info->test_suite_name()) + "_" + info->name();
    for (char &ch : tag)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return makeTempDir(tag);
}

}  // namespace scenetest

#endif
