// tiny_db.cpp — small star databases for tests, written by the real writer.
#include "tests/support/tiny_db.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>

namespace kestrune::testing {

std::vector<StarRecord> random_stars(size_t n, uint64_t seed) {
  // A cap about the north pole (Dec pi/2) with radius pi reaches the south pole, so cos(radius) is
  // -1 and the cap covers the whole sphere.
  return random_stars_in_cap(n, 0, std::numbers::pi / 2, std::numbers::pi, seed);
}

std::vector<StarRecord> random_stars_in_cap(size_t n, double ra, double dec, double radius,
                                            uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uni(0, 1);
  // Axis frame of the cap: w the axis, u and v across it.
  const std::array<double, 3> w = unit_vector(ra, dec);
  // u points along increasing RA in the equatorial plane, and v is w × u, so each star is built
  // from its height along w and an angle phi around it.
  const std::array<double, 3> u = {-std::sin(ra), std::cos(ra), 0};
  const std::array<double, 3> v = {w[1] * u[2] - w[2] * u[1], w[2] * u[0] - w[0] * u[2],
                                   w[0] * u[1] - w[1] * u[0]};
  const double zmin = std::cos(radius);
  std::vector<StarRecord> stars;
  stars.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // On a sphere a band's area is proportional to its height along the axis, so a uniform z gives
    // uniform area; uni draws from [0, 1), so z lies in (zmin, 1], e.g. radius pi/2 gives z in (0,
    // 1].
    const double z = 1 - uni(rng) * (1 - zmin);  // uniform in area
    const double phi = uni(rng) * 2 * std::numbers::pi;
    // Rounding can make z * z slightly above 1 near the axis; the clamp keeps sqrt from returning
    // NaN.
    const double r = std::sqrt(std::max(0.0, 1 - z * z));
    std::array<double, 3> s{};
    for (size_t j = 0; j < 3; ++j)
      s[j] = z * w[j] + r * std::cos(phi) * u[j] + r * std::sin(phi) * v[j];
    // The index is clamped to 32767, the int16_t maximum, so ids past that share one value instead
    // of wrapping negative.
    stars.push_back(tools::star_record(s, static_cast<int16_t>(std::min<size_t>(i, 32767))));
  }
  return stars;
}

std::expected<TinyDb, std::string> make_db(const tools::DbSpec& desc) {
  auto encoded = tools::encode_database(desc);
  if (!encoded) return std::unexpected("encoding: " + encoded.error().message());
  auto db = Database::load(encoded->bytes, true, true);
  if (!db) return std::unexpected("loading: " + db.error().message());
  // encoded is moved, not copied, so the byte vector the loaded Database views keeps its storage.
  return TinyDb(std::move(*encoded), *db);
}

TinyDb must_make_db(const tools::DbSpec& desc) {
  auto made = make_db(desc);
  if (!made) {
    std::fprintf(stderr, "test database: %s\n", made.error().c_str());
    // Aborting ends the test process at once, with the reason already on stderr.
    std::abort();
  }
  return std::move(*made);
}

std::vector<uint32_t> all_ids(size_t n) {
  std::vector<uint32_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = static_cast<uint32_t>(i);
  return ids;
}

std::vector<tools::CatalogStar> catalogue_of(const std::vector<StarRecord>& stars) {
  std::vector<tools::CatalogStar> catalogue;
  for (size_t i = 0; i < stars.size(); ++i) {
    const Vec2 radec = star_radec(stars[i]);
    catalogue.push_back({radec[0] * kRadToDeg, radec[1] * kRadToDeg,
                         static_cast<float>(7 + 6.0 * i / stars.size())});
  }
  return catalogue;
}

std::vector<uint32_t> ids_inside_frame(const std::vector<StarRecord>& stars, const Wcs& wcs,
                                       uint32_t width, uint32_t height, size_t count) {
  std::vector<uint32_t> ids;
  for (uint32_t id = 0; id < stars.size() && ids.size() < count; ++id) {
    const Vec2 radec = star_radec(stars[id]);
    const auto p = wcs.sky_to_pixel(radec[0], radec[1]);
    // width - 10.0 is a double, so a narrow frame gives a small or negative bound instead of
    // wrapping as unsigned; a frame 20 px wide or less accepts nothing.
    if (p && (*p)[0] > 10 && (*p)[0] < width - 10.0 && (*p)[1] > 10 && (*p)[1] < height - 10.0)
      ids.push_back(id);
  }
  return ids;
}

// Each combination is added once with i < j < k < l, so n ids give n(n-1)(n-2)(n-3)/24 patterns: 6
// ids give 15, and fewer than 4 give none.
void add_all_quads(tools::DbSpec& desc, const std::vector<uint32_t>& ids) {
  const size_t n = ids.size();
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j)
      for (size_t k = j + 1; k < n; ++k)
        for (size_t l = k + 1; l < n; ++l)
          desc.patterns.push_back({{ids[i], ids[j], ids[k], ids[l]}, 0});
}

}  // namespace kestrune::testing
