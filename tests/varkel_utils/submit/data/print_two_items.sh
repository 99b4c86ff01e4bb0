#!/bin/sh
# Prints two queue items, one a line, for the command-source test.
echo "alpha 1"
echo "beta 2"
