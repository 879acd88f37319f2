# Builds with the Clang of the LLVM release that cmake/llvm-version names,
# the one that the fuzz build and the style checks share.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/llvm-version rombake_llvm_version LIMIT_COUNT 1)
set(CMAKE_C_COMPILER clang-${rombake_llvm_version})
set(CMAKE_CXX_COMPILER clang++-${rombake_llvm_version})
