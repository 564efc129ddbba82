# Copies an SVG with currentColor made white, for marks drawn in the text colour.
file(READ ${IN} svg)
string(REPLACE "currentColor" "#ffffff" svg "${svg}")
file(WRITE ${OUT} "${svg}")
