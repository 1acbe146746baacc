// System and socket errors in words: the same number means another error in each category.

#include <gtest/gtest.h>

#include <cerrno>

#include <asio/error.hpp>

#include "base/SystemErrorText.h"

namespace vx {
namespace {

TEST(SystemErrorText, EachCategoryReadsItsOwnNumbers) {
    const struct {
        std::error_code error;
        const char* text;
    } cases[] = {
        {{ECONNREFUSED, std::system_category()}, "conexão recusada"},
        {asio::error::address_in_use, "endereço já em uso"},
        {{EACCES, std::generic_category()}, "permissão negada"},
        // EPERM and ENOENT share their numbers with these two.
        {asio::error::host_not_found, "nome desconhecido"},
        {asio::error::eof, "o outro lado fechou a conexão"},
        {{EPERM, std::system_category()}, "operação não permitida"},
        {{ENOENT, std::system_category()}, "arquivo ou pasta inexistente"},
        {{4095, std::system_category()}, "erro do sistema 4095"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(systemErrorText(c.error), c.text) << c.error.message();
}

} // namespace
} // namespace vx
