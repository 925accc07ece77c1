# README.md shows examples/copy_gif.cpp whole, as a C++ code block.
file(READ ${README} readme)
file(READ ${EXAMPLE} example)
string(FIND "${readme}" "```cpp\n${example}```\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not show ${EXAMPLE} as it is: copy the file into its "
                      "```cpp block again")
endif()
