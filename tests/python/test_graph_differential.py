"""NxGraph against networkx 2.8's OrderedDiGraph: the same seeded random edit sequences must give
the same node order, neighbour orders, edge order, attributes and graph queries."""
import random
import warnings

import networkx as nx
import pytest

from lumeta_oxa import _core

pytestmark = pytest.mark.filterwarnings("ignore:OrderedDiGraph is deprecated:DeprecationWarning")


def ordered_digraph():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return nx.OrderedDiGraph()


def snapshot(G, isolates):
    """What must agree between the two: every order the graph exposes, and the attributes."""
    return {
        "nodes": list(G.nodes),
        "succ": {n: list(G.successors(n)) for n in G.nodes},
        "pred": {n: list(G.predecessors(n)) for n in G.nodes},
        "edges": list(G.edges),
        "in_edges": {n: list(G.in_edges(n)) for n in G.nodes},
        "attrs": {n: dict(d) for n, d in G.nodes(data=True)},
        "isolates": list(isolates),
    }


def snapshot_nx(G):
    return snapshot(G, nx.isolates(G))


def snapshot_core(g):
    return snapshot(g, g.isolates())


def topo(fn):
    try:
        return list(fn())
    except (nx.NetworkXUnfeasible, ValueError):
        return "cycle"


def check_same(G, g, rng):
    assert snapshot_core(g) == snapshot_nx(G)
    assert topo(g.topological_sort) == topo(lambda: nx.topological_sort(G))
    names = list(G.nodes)
    for _ in range(min(10, len(names) ** 2)):
        u, v = rng.choice(names), rng.choice(names)
        assert g.has_path(u, v) == nx.has_path(G, u, v), (u, v)
        assert set(g.ancestors(v)) == nx.ancestors(G, v)
        assert set(g.descendants(u)) == nx.descendants(G, u)


def random_attrs(rng):
    keys = ["op", "output_shape", "axis", "values", "alpha"]
    out = {}
    for k in rng.sample(keys, rng.randint(0, 3)):
        out[k] = {"op": rng.choice(["conv", "add", "relu"]), "output_shape": [1, rng.randint(1, 9)],
                  "axis": rng.randint(-3, 3), "values": [f"n{rng.randint(0, 20)}"],
                  "alpha": rng.random()}[k]
    return out


def step(G, g, rng, fresh):
    names = list(G.nodes)
    kind = rng.choices(["add_node", "add_edge", "remove_node", "remove_edge", "relabel",
                        "relabel_overlap", "remove_nodes_from"],
                       weights=[6, 10, 2, 3, 2, 1, 1])[0]
    if kind == "add_node" or len(names) < 2:
        name = rng.choice(names) if names and rng.random() < 0.3 else f"n{next(fresh)}"
        attrs = random_attrs(rng)  # on an existing node: merged, the node keeps its place
        G.add_node(name, **attrs)
        g.add_node(name, **attrs)
    elif kind == "add_edge":
        u, v = rng.choice(names), rng.choice(names)
        if u == v and rng.random() < 0.8:
            return
        if rng.random() < 0.9 and u != v and nx.has_path(G, v, u):
            return  # mostly keep the graph acyclic so the topological orders are compared
        G.add_edge(u, v)
        g.add_edge(u, v)
    elif kind == "remove_node":
        n = rng.choice(names)
        G.remove_node(n)
        g.remove_node(n)
    elif kind == "remove_edge":
        edges = list(G.edges)
        if edges:
            u, v = rng.choice(edges)
            G.remove_edge(u, v)
            g.remove_edge(u, v)
    elif kind == "remove_nodes_from":
        ns = rng.sample(names, min(2, len(names))) + ["absent"]
        G.remove_nodes_from(ns)
        g.remove_nodes_from(ns)
    elif kind == "relabel":
        # one entry: networkx iterates several non-overlapping entries in set order
        old = rng.choice(names + ["absent"])
        new = rng.choice(names) if rng.random() < 0.3 else f"n{next(fresh)}"
        nx.relabel_nodes(G, {old: new}, copy=False)
        g.relabel_nodes({old: new})
    else:
        # overlapping chain a -> b -> fresh: networkx orders it topologically, deterministically
        a, b = rng.sample(names, 2)
        mapping = {a: b, b: f"n{next(fresh)}"}
        nx.relabel_nodes(G, mapping, copy=False)
        g.relabel_nodes(mapping)


@pytest.mark.parametrize("seed", range(40))
def test_random_edit_sequences_match_networkx(seed):
    rng = random.Random(seed)
    fresh = iter(range(10**6))
    G, g = ordered_digraph(), _core.NxGraph()
    for _ in range(120):
        step(G, g, rng, fresh)
        check_same(G, g, rng)
    # to_networkx reproduces node, successor and predecessor orders and the attributes
    H = g.to_networkx()
    assert snapshot_nx(H) == snapshot_nx(G)
    # copy behaves as networkx's copy (successor-order rebuild)
    assert snapshot_core(g.copy()) == snapshot_nx(G.copy())


def test_relabel_edge_cases_match_networkx():
    def build():
        G, g = ordered_digraph(), _core.NxGraph()
        for n in "abcd":
            G.add_node(n, op=n)
            g.add_node(n, op=n)
        for u, v in [("a", "b"), ("b", "c"), ("c", "c"), ("d", "b"), ("c", "a")]:
            G.add_edge(u, v)
            g.add_edge(u, v)
        return G, g

    for mapping in [{"c": "z"}, {"c": "a"}, {"b": "c", "c": "e"}, {"a": "a", "b": "x"},
                    {"c": "c"}, {"b": "d"}]:
        G, g = build()
        nx.relabel_nodes(G, mapping, copy=False)
        g.relabel_nodes(mapping)
        assert snapshot_core(g) == snapshot_nx(G), mapping

    G, g = build()
    with pytest.raises(nx.NetworkXUnfeasible):
        nx.relabel_nodes(G, {"a": "b", "b": "a"}, copy=False)
    with pytest.raises(ValueError, match="overlapping"):
        g.relabel_nodes({"a": "b", "b": "a"})
    assert snapshot_core(g) == snapshot_nx(G)  # refused before anything changed


def test_core_refuses_what_networkx_would_invent_or_ignore():
    g = _core.NxGraph()
    g.add_node("a")
    with pytest.raises(KeyError):
        g.add_edge("a", "missing")  # networkx would add the node silently
    with pytest.raises(ValueError):
        g.remove_edge("a", "a")
    with pytest.raises(KeyError):
        g.remove_node("missing")
    with pytest.raises(KeyError):
        g.has_path("a", "missing")
    assert list(g.nodes) == ["a"]
