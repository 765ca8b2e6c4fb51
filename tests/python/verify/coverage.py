"""Which translators and options the generated models reach.

The tables are the converter's own: the operators each importer translates (the `_converted_operators`
of flatlift, protolift, textlift and _irlift: the rows of their translator tables, TFLite's
report-only rows left out) and the optimizer's option table (`optimizer._options`). What a model
draws is read from its source files as generated (TFLite opcodes, ONNX node types, NNEF document
operations, MMdnn IR node operations), never from what its route says it drew. An option counts
as drawn where a checked conversion set it: a case option of another value than its default, a
variant whose file differs from the default variant's, or one that converts the same model said
otherwise (default_shape for a model whose input dimensions are left open).

Translators and options no file can reach are listed in verify/known.py (UNREACHABLE) with the
reason, and left out of `never`.

The named steps that can change the graph (the pipeline's passes and their patterns, the importers'
clean-up steps, the folds and fusions inside translators: lumeta_oxa._core.step_names()) count as
fired, or declined, in a model where a conversion checked by value recorded it so. Their `never`
names every step no model fired (or, of the steps with conditions, declined), those no file can
reach (known.UNREACHABLE["steps"], and for declines known.UNREACHABLE["declines"]) with the reason.

Each step with conditions lists them (lumeta_oxa._core.step_names()); a try of the step records the
ones that failed. A condition counts as decided in a model where a conversion checked by value saw
a try decline for it alone (every other condition of that try held, so that the step would have
fired had it held): `coverage conditions: decided A of B; never: ...`.
What no file can reach is in known.UNREACHABLE["conditions"] with the reason, and so is every
condition of a step no file can make decline (UNREACHABLE "steps" and "declines"); what a file can
reach and no generator draws yet is in known.UNDRAWN["conditions"], with the form to draw. A try
that ends neither fired once its conditions held nor declined by one that failed is a fault of the
step's bookkeeping: the line names such steps after "unexplained"."""

import collections

# Which translator table each route draws from.
TABLES = {"tflite": "tflite", "onnx": "onnx", "onnx_ops": "onnx", "onnx_schema": "onnx", "nnef": "nnef",
          "mmdnn": "mmdnn"}
TABLE_ORDER = ["tflite", "onnx", "nnef", "mmdnn"]
# What a run's models show of the named steps (Coverage's counters of these names)
SHOWN = ("fired", "declined", "decided")


def translator_table(table):
    """The operator names the importer of `table` translates, in its table's order."""
    if table == "tflite":
        from lumeta_oxa import flatlift as module
    elif table == "onnx":
        from lumeta_oxa import protolift as module
    elif table == "nnef":
        from lumeta_oxa import textlift as module
    elif table == "mmdnn":
        from lumeta_oxa import _irlift as module
    else:
        raise ValueError("no translator table %r" % table)
    return list(module._converted_operators)


def option_table():
    """The optimizer's option names, in the table's order."""
    from lumeta_oxa import optimizer
    return [row["name"] for row in optimizer._options]


def step_table():
    """[(step, has conditions)] of every named step, in the list's order."""
    from lumeta_oxa import _core
    return [(name, bool(conditions)) for name, _, conditions in _core.step_names()]


def condition_table():
    """Every condition of every named step, "<table>:<name>/<condition>", in the list's order."""
    from lumeta_oxa import _core
    return ["%s/%s" % (name, c) for name, _, conditions in _core.step_names() for c in conditions]


def in_reach(name, routes, what=None):
    """Whether the routes can make the step or condition `name` ("<table>:<step>[/<condition>]")
    show: an importer's own clean-ups and folds where a route of its format runs, the pipeline's
    passes where every route runs (a pass's forms come from any importer); a step's declines and
    conditions that only some routes' forms reach (known.REACHED_ONLY_BY) where one of them runs."""
    from verify import known
    only = known.REACHED_ONLY_BY.get(name.split("/")[0])
    if only and (what != "fired" or "/" in name):
        return bool(set(routes) & set(only[0]))
    table = name.split(":")[0]
    if table in ("pipeline", "pass"):
        return set(routes) >= set(TABLES)
    return any(TABLES[r] == table.replace("_fold", "") for r in routes)


def routes_reaching(name, routes):
    """The routes among `routes` whose models can make the step or condition `name` show (a
    pipeline's: every one, none alone)."""
    return [r for r in routes if in_reach(name, [r])] or list(routes)


def unreachable_conditions():
    """{condition: why no file can make it decide}: known.UNREACHABLE["conditions"], and every
    condition of a step that no file can make decline."""
    from verify import known
    out = {}
    steps = dict(known.UNREACHABLE.get("steps", {}), **known.UNREACHABLE.get("declines", {}))
    for c in condition_table():
        step = c.split("/")[0]
        if step in steps:
            out[c] = "its step never declines: " + steps[step]
    out.update(known.UNREACHABLE.get("conditions", {}))
    return out


def undrawn_conditions():
    """{condition: the form a generator must draw}: known.UNDRAWN["conditions"]."""
    from verify import known
    return dict(getattr(known, "UNDRAWN", {}).get("conditions", {}))


def option_defaults():
    import inspect

    from lumeta_oxa import optimizer
    params = inspect.signature(optimizer.LumetaOptimizer.__init__).parameters
    return {name: (p.default if p.default is not inspect.Parameter.empty else None)
            for name, p in params.items() if name not in ("self", "filename")}


def case_options(options):
    """The options a case sets to another value than their default."""
    defaults = option_defaults()
    return {k for k, v in options.items() if k in defaults and v != defaults[k]}


class Coverage:
    """Translators and options drawn by the checked models of a run."""

    def __init__(self):
        self.operators = collections.defaultdict(collections.Counter)   # table -> name -> models
        self.options = collections.Counter()                            # option -> conversions
        self.tables = set()                                             # tables of the routes run
        self.fired = collections.Counter()                              # step -> models
        self.declined = collections.Counter()                           # step -> models
        self.decided = collections.Counter()                            # condition -> models
        self.unexplained = set()                                        # steps
        # route -> what its models showed (SHOWN -> names)
        self.shown = collections.defaultdict(lambda: {k: set() for k in SHOWN})

    def add(self, route, operators, options, steps=((), ()), decided=()):
        """One checked model of `route`: (table, operator names) its source uses, options drawn,
        (steps fired, steps declined) in its conversions checked by value, and the conditions
        that alone decided a try in them."""
        self.tables.add(TABLES[route])
        table, names = operators
        if table is not None:
            self.operators[table].update(names)
        self.options.update(options)
        self.fired.update(steps[0])
        self.declined.update(steps[1])
        self.decided.update(decided)
        for k, names in zip(SHOWN, (steps[0], steps[1], decided)):
            self.shown[route][k].update(names)

    def seen_elsewhere(self, shown):
        """Counts what other routes' models showed ({SHOWN -> names}, as `shown` of an earlier run
        holds it) as shown by one model each: a run of some routes alone then misses only what none
        of the routes shows."""
        for k in SHOWN:
            getattr(self, k).update(shown.get(k, ()))

    def steps_never(self, seen):
        """The steps no model fired (seen "fired"), or of those with conditions the steps no model
        declined (seen "declined"), those no file can reach included."""
        counts = self.fired if seen == "fired" else self.declined
        return [name for name, conditions in step_table()
                if not counts[name] and (seen == "fired" or conditions)]

    def step_lines(self):
        """Two lines: the steps fired, and per step with conditions the models where it declined;
        each ends with the steps never seen so."""
        from verify import known
        steps = known.UNREACHABLE.get("steps", {})
        declines = dict(steps, **known.UNREACHABLE.get("declines", {}))

        def never(names, unreachable):
            return ", ".join("%s (unreachable: %s)" % (n, unreachable[n]) if n in unreachable else n
                             for n in names) or "-"
        table = step_table()
        fired = [n for n, _ in table if self.fired[n]]
        declined = ["%s %d" % (n, self.declined[n]) for n, conditions in table if conditions and self.declined[n]]
        return ["coverage steps: fired %d of %d; never: %s" % (len(fired), len(table),
                                                               never(self.steps_never("fired"), steps)),
                "coverage steps declined (models): %s; never: %s" % (", ".join(declined) or "-",
                                                                    never(self.steps_never("declined"), declines))]

    def conditions_never(self):
        """The conditions no model saw decide, those no file can reach included."""
        return [c for c in condition_table() if not self.decided[c]]

    def condition_line(self):
        """The conditions seen deciding, and those never seen so (the unreachable with the reason);
        then the steps with a try their conditions do not explain, if any."""
        unreachable, undrawn = unreachable_conditions(), undrawn_conditions()
        table = condition_table()

        def why(c):
            if c in unreachable:
                return "%s (unreachable: %s)" % (c, unreachable[c])
            return "%s (undrawn: %s)" % (c, undrawn[c]) if c in undrawn else c
        never = ", ".join(why(c) for c in self.conditions_never()) or "-"
        line = "coverage conditions: decided %d of %d; never: %s" % (sum(1 for c in table if self.decided[c]),
                                                                    len(table), never)
        if self.unexplained:
            line += "; unexplained: " + ", ".join(sorted(self.unexplained))
        return line

    def missing(self, routes):
        """What a file can reach and the models did not show, of the steps and conditions in reach of
        `routes`: [(what, name)], what "fired" (a step never fired), "declined" (a step with conditions
        never declined) or "decided" (a condition never seen deciding). The known unreachable and
        undrawn ones are left out."""
        from verify import known
        steps = known.UNREACHABLE.get("steps", {})
        declines = dict(steps, **known.UNREACHABLE.get("declines", {}))
        unreachable = dict(unreachable_conditions(), **undrawn_conditions())
        out = [("fired", n) for n in self.steps_never("fired") if n not in steps]
        out += [("declined", n) for n in self.steps_never("declined") if n not in declines]
        out += [("decided", c) for c in self.conditions_never() if c not in unreachable]
        return [(what, n) for what, n in out if in_reach(n, routes, what)]

    def contradicted(self):
        """What verify/known.py says no file can reach and a checked model showed: [(what, name)],
        what "fired" (a step of UNREACHABLE "steps"), "declined" (a step with conditions of
        UNREACHABLE "steps" or "declines") or "decided" (an unreachable condition). Either the list
        is stale or the step's bookkeeping records what did not happen."""
        from verify import known
        steps = known.UNREACHABLE.get("steps", {})
        declines = dict(steps, **known.UNREACHABLE.get("declines", {}))
        conditions = dict(step_table())
        out = [("fired", n) for n in steps if self.fired[n]]
        out += [("declined", n) for n in declines if conditions.get(n) and self.declined[n]]
        out += [("decided", c) for c in unreachable_conditions() if self.decided[c]]
        return out

    def never(self, table):
        """The table's translators no model drew, less those no file can reach."""
        from verify import known
        unreachable = known.UNREACHABLE.get(table, {})
        names = translator_table(table) if table != "options" else option_table()
        seen = self.operators[table] if table != "options" else self.options
        return [n for n in names if not seen[n] and n not in unreachable]

    def lines(self):
        """One line per translator table of the routes run, then the option table's, then the
        steps' two and the conditions'."""
        out = []
        for table in TABLE_ORDER:
            if table not in self.tables:
                continue
            names = translator_table(table)
            drawn = [n for n in names if self.operators[table][n]]
            out.append("coverage %s: drawn %d of %d translators; never: %s"
                       % (table, len(drawn), len(names), ", ".join(self.never(table)) or "-"))
        # Every option not drawn is named, with the reason when no file can reach it.
        from verify import known
        unreachable = known.UNREACHABLE["options"]
        names = option_table()
        drawn = [n for n in names if self.options[n]]
        out.append("coverage options: drawn %d of %d; never: %s"
                   % (len(drawn), len(names), ", ".join("%s (unreachable: %s)" % (n, unreachable[n]) if n in unreachable
                                                        else n for n in names if not self.options[n]) or "-"))
        return out + self.step_lines() + [self.condition_line()]
