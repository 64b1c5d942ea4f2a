add_executable(gaussian_bench gaussian_bench.cpp)
target_link_libraries(gaussian_bench PRIVATE zelkit::zelkit benchmark::benchmark)

# Boost.Random is only a point of comparison; without it the benchmark runs the rest.
find_package(Boost 1.66)
if(Boost_FOUND)
  target_link_libraries(gaussian_bench PRIVATE Boost::headers)
  target_compile_definitions(gaussian_bench PRIVATE GAUSSIAN_BENCH_HAVE_BOOST)
else()
  message(STATUS "Boost not found: gaussian_bench runs without the Boost.Random comparison")
endif()
