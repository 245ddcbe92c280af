#!/usr/bin/env python3
"""JSON reader speed against the parsers it replaced (nlohmann's SAX parser building the value,
and the old position-keeping reader), in one run: a 1 MB bridge message, 10,000 SSE data lines
of a chat stream, 200,000 duplicated keys 121 levels deep, a stored code file read with
positions. The work is done by the C++ program
json-reader-bench (bench/json_reader.cpp), built with the rest; this script runs it.
"""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BUILD", os.path.join(ROOT, "build"))
PROGRAM = os.path.join(BUILD, "bin", "json-reader-bench")

if not os.path.exists(PROGRAM):
    sys.exit("json_reader: build first (%s is missing)" % PROGRAM)
sys.exit(subprocess.call([PROGRAM]))
