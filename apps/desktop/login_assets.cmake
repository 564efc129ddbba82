# The login screen's artwork and the program's fonts, carried inside the
# program: the two Manrope weights from Debian's fonts-manrope, Libre
# Baskerville from the pinned npm package, the mark and the showcase picture
# made by tools/login_art (committed in assets/), and the three option icons
# rasterised from the pinned icon package at build time.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(login_icon_svgs ${npm_modules}/@lobehub/icons-static-svg/icons)
set(login_icons google:google-color chatgpt:openai claude:claude-color)
foreach(pair ${login_icons})
  string(REPLACE ":" ";" parts ${pair})
  list(GET parts 0 name)
  list(GET parts 1 svg)
  set(out ${made}/login/${name}.png)
  # The ChatGPT mark is drawn in currentColor: it is made white first.
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${made}/login
    COMMAND ${CMAKE_COMMAND} -DIN=${login_icon_svgs}/${svg}.svg -DOUT=${made}/login/${name}.svg
            -P ${CMAKE_CURRENT_SOURCE_DIR}/whiten_svg.cmake
    COMMAND ${RSVG_CONVERT} --width 72 --height 72 --keep-aspect-ratio --format png
            --output ${out} ${made}/login/${name}.svg
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/whiten_svg.cmake ${CMAKE_SOURCE_DIR}/scripts/npm-packages.txt
    VERBATIM)
  brinvel_embed(login/${name}.png ${out})
endforeach()

brinvel_embed(fonts/Manrope-Medium.ttf /usr/share/fonts/truetype/manrope/Manrope-Medium.ttf)
brinvel_embed(fonts/Manrope-SemiBold.ttf /usr/share/fonts/truetype/manrope/Manrope-SemiBold.ttf)
brinvel_embed(fonts/LibreBaskerville-Regular.ttf
  ${npm_modules}/@expo-google-fonts/libre-baskerville/400Regular/LibreBaskerville_400Regular.ttf)
brinvel_embed(login/brinvel-mark.png assets/brinvel-mark.png)
brinvel_embed(login/login-showcase.png assets/login-showcase.png)
