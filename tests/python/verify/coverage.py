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
import functools

# Which translator table each route draws from.
TABLES = {"tflite": "tflite", "onnx": "onnx", "onnx_ops": "onnx", "onnx_schema": "onnx", "nnef": "nnef",
          "mmdnn": "mmdnn"}
TABLE_ORDER = ["tflite", "onnx", "nnef", "mmdnn"]
# What a run's models show of the named steps and of the codes table (Coverage's counters of these
# names)
SHOWN = ("fired", "declined", "decided", "codes")
# The routes whose forms say what their nodes did with codes (the form's "codes_rows"): the codes
# line's entries must show where one of them runs.
CODES_ROUTES = ("onnx_schema",)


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


@functools.lru_cache(maxsize=None)
def codes_table():
    """[(op, role, axis map, change)] of every row of the converter's codes table (what each op of
    the graph does with 8-bit codes), in its order, as lumeta_oxa._core.codes_table() gives them
    (role "Moves", "Reads" or "Computes"; axis map and change by their enumerators' names)."""
    from lumeta_oxa import _core
    return [(op, role, axes, change) for op, role, axes, change, _, _ in _core.codes_table()]


def codes_entries():
    """Every entry of the codes line, in the table's order: a row that moves codes (or may, by its
    node: an axis map of its own) "<op>/<axis map>/forward" and ".../backward" (per-channel codes
    whose scales differ carried from its operand to its result, or given back from its result's
    reader to its operand), a row that computes "<op>/refused" (such codes, whose integers it would
    compute on, refused naming the node), a row that reads codes by its own quantisation
    "<op>/read" (read per channel with scales that differ)."""
    out = []
    for op, role, axes, _ in codes_table():
        if role == "Reads":
            out.append("%s/read" % op)
            continue
        if role == "Moves" or axes != "Same":
            out += ["%s/%s/forward" % (op, axes.lower()), "%s/%s/backward" % (op, axes.lower())]
        if role == "Computes":
            out.append("%s/refused" % op)
    return out


def in_reach(name, routes, what=None):
    """Whether the routes can make the step or condition `name` ("<table>:<step>[/<condition>]")
    show: an importer's own clean-ups and folds where a route of its format runs, the pipeline's
    passes where every route runs (a pass's forms come from any importer); a step's declines and
    conditions that only some routes' forms reach (known.REACHED_ONLY_BY) where one of them runs."""
    from verify import known
    if what == "codes":
        return bool(set(routes) & set(CODES_ROUTES))
    if what == "translator":
        return any(TABLES[r] == name.split(":")[0] for r in routes)
    only = known.REACHED_ONLY_BY.get(name.split("/")[0])
    if only and (what != "fired" or "/" in name):
        return bool(set(routes) & set(only[0]))
    table = name.split(":")[0]
    if table in ("pipeline", "pass"):
        return set(routes) >= set(TABLES)
    return any(TABLES[r] == table.replace("_fold", "") for r in routes)


def routes_reaching(name, routes, what=None):
    """The routes among `routes` whose models can make the step, condition or codes entry `name`
    show (a pipeline's: every one, none alone)."""
    return [r for r in routes if in_reach(name, [r], what)] or list(routes)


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


def unexplained_codes():
    """{codes entry: why it is not seen}: known.UNREACHABLE["codes"] (no file of a route that says what
    its nodes did with codes reaches it) and known.UNDRAWN["codes"] (no generator draws it yet), each
    reason marked as such."""
    from verify import known
    out = {e: "unreachable: " + why for e, why in known.UNREACHABLE.get("codes", {}).items()}
    out.update({e: "undrawn: " + why for e, why in getattr(known, "UNDRAWN", {}).get("codes", {}).items()})
    return out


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
        self.codes = collections.Counter()                              # codes entry -> models
        self.unexplained = set()                                        # steps
        # route -> what its models showed (SHOWN -> names)
        self.shown = collections.defaultdict(lambda: {k: set() for k in SHOWN})

    def add(self, route, operators, options, steps=((), ()), decided=(), codes=()):
        """One checked model of `route`: (table, operator names) its source uses, options drawn,
        (steps fired, steps declined) in its conversions checked by value, the conditions that
        alone decided a try in them, and the entries of the codes table (codes_entries) it showed."""
        self.tables.add(TABLES[route])
        table, names = operators
        if table is not None:
            self.operators[table].update(names)
        self.options.update(options)
        self.fired.update(steps[0])
        self.declined.update(steps[1])
        self.decided.update(decided)
        self.codes.update(codes)
        for k, names in zip(SHOWN, (steps[0], steps[1], decided, codes)):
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

    def held(self, condition):
        """Whether some model saw `condition` hold in a try of its step: where the step fired (every
        condition held), or where another of its conditions decided alone (every other one held)."""
        step, name = condition.rsplit("/", 1)
        if self.fired[step]:
            return True
        others = [c for c in _conditions_of().get(step, ()) if c != name]
        return any(self.decided["%s/%s" % (step, c)] for c in others)

    def conditions_never(self):
        """The conditions no model saw decide alone while another saw them hold (decided_alone),
        those no file can reach included."""
        return [c for c in condition_table() if not self.decided_alone(c)]

    def decided_alone(self, condition):
        """Whether a model saw `condition` decide a try alone and one saw it hold: its check told a
        form the step takes from one it must not."""
        return bool(self.decided[condition]) and self.held(condition)

    def condition_line(self):
        """The conditions seen deciding, and those never seen so (the unreachable with the reason);
        then the steps with a try their conditions do not explain, if any."""
        unreachable, undrawn = unreachable_conditions(), undrawn_conditions()
        table = condition_table()

        def why(c):
            if c in unreachable:
                return "%s (unreachable: %s)" % (c, unreachable[c])
            if c in undrawn:
                return "%s (undrawn: %s)" % (c, undrawn[c])
            return "%s (decided, never seen holding)" % c if self.decided[c] else c
        never = ", ".join(why(c) for c in self.conditions_never()) or "-"
        line = "coverage conditions: decided alone %d of %d; never: %s" % (
            sum(1 for c in table if self.decided_alone(c)), len(table), never)
        if self.unexplained:
            line += "; unexplained: " + ", ".join(sorted(self.unexplained))
        return line

    def codes_never(self):
        """The entries of the codes table (codes_entries) no model showed, those explained in
        verify/known.py included."""
        return [e for e in codes_entries() if not self.codes[e]]

    def codes_line(self):
        """The entries of the codes table the models showed, and those never seen so (with the reason
        verify/known.py gives)."""
        entries, explained = codes_entries(), unexplained_codes()
        never = ", ".join("%s (%s)" % (e, explained[e]) if e in explained else e for e in self.codes_never()) or "-"
        return "coverage codes: per-channel codes of scales that differ moved, read or refused %d of %d; never: %s" % (
            sum(1 for e in entries if self.codes[e]), len(entries), never)

    def missing(self, routes):
        """What a file can reach and the models did not show, of the steps and conditions in reach of
        `routes`: [(what, name)], what "fired" (a step never fired), "declined" (a step with conditions
        never declined), "decided" (a condition never seen deciding), "codes" (an entry of the codes
        line) or "translator" ("<table>:<operator>": a translator of a table of the routes run that no
        model drew). The known unreachable and undrawn ones are left out."""
        from verify import known
        steps = known.UNREACHABLE.get("steps", {})
        declines = dict(steps, **known.UNREACHABLE.get("declines", {}))
        unreachable = dict(unreachable_conditions(), **undrawn_conditions())
        out = [("fired", n) for n in self.steps_never("fired") if n not in steps]
        out += [("declined", n) for n in self.steps_never("declined") if n not in declines]
        out += [("decided", c) for c in self.conditions_never() if c not in unreachable]
        out += [("codes", e) for e in self.codes_never() if e not in unexplained_codes()]
        out += [("translator", "%s:%s" % (table, n)) for table in TABLE_ORDER if table in self.tables
                for n in self.never(table)]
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
        out += [("codes", e) for e in known.UNREACHABLE.get("codes", {}) if self.codes[e]]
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
        return out + self.step_lines() + [self.condition_line(), self.codes_line()]


@functools.lru_cache(maxsize=None)
def _conditions_of():
    """{step: its conditions' names}."""
    from lumeta_oxa import _core
    return {name: tuple(conditions) for name, _, conditions in _core.step_names()}
