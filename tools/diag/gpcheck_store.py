"""teetest_gp.py's family runners for gpcheck's trusted-storage, time and partition commands (ids 40-69).

FAMILIES: (name, runner) pairs; a runner(gp, check, quick) invokes gpcheck
through gp.invoke and reports each row with check(row, ok, detail).
"""

FAMILIES = []
