"""teetest_gp.py's family runners for gpcheck's commands of the library's own C API (ids 70-99).

FAMILIES: (name, runner) pairs; a runner(gp, check, quick) invokes gpcheck
through gp.invoke and reports each row with check(row, ok, detail).
"""

FAMILIES = []
