#!/usr/bin/env bash
# Remakes the test PDFs and poppler's reference renderings of them with Debian
# tools (ghostscript, poppler-utils). The outputs are kept in the repository,
# so the tests need neither tool (the Windows tests run under Wine).
set -euo pipefail
cd "$(dirname "$0")"
gs=(gs -q -dNOPAUSE -dBATCH -dSAFER -dALLOWPSTRANSPARENCY -sDEVICE=pdfwrite -dPDFSETTINGS=/prepress)
# Page 1: fills, strokes, curves, dashes, embedded fonts and an image.
# Page 2: blend modes and constant alpha, so PDFium reports transparency.
"${gs[@]}" -sOutputFile=reference.pdf reference.ps
pdftoppm -r 72 -png reference.pdf reference
# The same pages, encrypted with a user password ("secret").
"${gs[@]}" -sOwnerPassword=owner -sUserPassword=secret -dEncryptionR=3 -dKeyLength=128 \
  -sOutputFile=encrypted.pdf reference.ps
