// Headers nearly every test source parses: GoogleTest and the standard library's heavier parts.
// Compiled once per build and force-included into the test programs' C++ sources (QIVRA_TEST_PCH),
// which otherwise spend a third of their compile time parsing them again. Only outside headers
// belong here: a project header would need the build-flavour definitions, which differ between
// test programs sharing this one header.
#ifndef QIVRA_TESTS_SUPPORT_COMMON_PRECOMPILED_H
#define QIVRA_TESTS_SUPPORT_COMMON_PRECOMPILED_H

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#endif
