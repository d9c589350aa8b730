// EDC and ECC against known answers: six sectors (Mode 1, Mode 2 Form 1 and
// Form 2) with their correct EDC and ECC, made by a program that reproduces
// those of real dumps. Each sector's EDC and parity are blanked, made anew,
// and compared byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "image/cd_sector.hpp"

namespace quibrel::image {
namespace {

std::vector<std::uint8_t> known_sectors() {
    std::ifstream in(QUIBREL_CD_SECTORS, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CdSector, EdcAndEccMadeAnewEqualTheKnownAnswers) {
    const std::vector<std::uint8_t> all = known_sectors();
    ASSERT_EQ(all.size(), 6 * raw_sector);
    const struct {
        sector_kind kind;
        std::size_t user;
    } want[] = {{sector_kind::mode1, 16}, {sector_kind::mode1, 16}, {sector_kind::form1, 24},
                {sector_kind::form1, 24}, {sector_kind::form2, 24}, {sector_kind::form1, 24}};
    for (std::size_t k = 0; k < 6; ++k) {
        SCOPED_TRACE("sector " + std::to_string(k));
        std::array<std::uint8_t, raw_sector> s;
        std::memcpy(s.data(), all.data() + k * raw_sector, raw_sector);
        const std::span<const std::uint8_t, raw_sector> view(s);
        EXPECT_EQ(kind_of(view), want[k].kind);
        EXPECT_EQ(user_data_at(kind_of(view)), want[k].user);
        EXPECT_TRUE(edc_matches(view));
        if (want[k].kind == sector_kind::form2) {
            // Form 2 is never written: its EDC covers 16..2348.
            std::uint32_t stored = 0;
            for (int i = 3; i >= 0; --i)
                stored = (stored << 8) | s[2348 + static_cast<std::size_t>(i)];
            EXPECT_EQ(edc(view.subspan(16, 2332)), stored);
            continue;
        }
        EXPECT_TRUE(subheaders_agree(view) || want[k].kind == sector_kind::mode1);
        // Blank the EDC and the parity, then make them again.
        const std::size_t edc_at = want[k].kind == sector_kind::mode1 ? 2064 : 2072;
        std::memset(s.data() + edc_at, 0, 4);
        std::memset(s.data() + 2076, 0, raw_sector - 2076);
        EXPECT_FALSE(edc_matches(view));
        seal(std::span<std::uint8_t, raw_sector>(s));
        EXPECT_EQ(std::memcmp(s.data(), all.data() + k * raw_sector, raw_sector), 0);
    }
}

}  // namespace
}  // namespace quibrel::image
