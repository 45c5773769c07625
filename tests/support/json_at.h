// Reading a test's answer document: a missing key fails the test instead of
// crashing it, so one bad answer reports every key it lacks.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "util/json.h"

namespace quelmar {

inline const JsonValue& at(const JsonValue& v, std::string_view key) {
    const JsonValue* found = v.find(key);
    if (found == nullptr) {
        static const JsonValue kMissing;
        ADD_FAILURE() << "missing key " << key;
        return kMissing;
    }
    return *found;
}

}  // namespace quelmar
