"""Draws a memory plan as a PNG image: blocks run down the image, time steps across."""

import os
import tempfile

import numpy as np

MAX_LAYERS = 768
# Rows of blocks in the picture: the figure's height in pixels (8 inches at 100 dots per inch).
# A plan of more blocks is drawn with several blocks to a row, never with an array per block.
MAX_ROWS = 800


def plan_picture(layer_steps, layer_blocks, layer_block_starts, block_count, colours, n_layers,
                 max_rows=MAX_ROWS):
    """The picture of the plan, [n_layers, rows, 3] ints: row i of step i holds, at block row r,
    the colours of the layers live in that step, each weighted by the share of the row's blocks
    it occupies (black where no layer is). With at most `max_rows` blocks a row is one block, so
    each layer's colour stands exactly on its own blocks; beyond that, the block_count blocks are
    shared out over max_rows rows, a whole number of blocks to each."""
    rows = min(block_count, max_rows)
    picture = np.zeros([n_layers, rows, 3])
    if rows == 0:
        return picture.astype(int)
    edges = np.array([float(r * block_count // rows) for r in range(rows + 1)])
    widths = np.diff(edges)[:, None]
    for i, step in enumerate(layer_steps):
        if not step:
            continue
        first = np.array([min(max(layer_block_starts[l], 0), block_count) for l in step], dtype=float)
        end = np.array([min(max(layer_block_starts[l] + layer_blocks[l], 0), block_count) for l in step], dtype=float)
        colour = np.array([colours[l] for l in step], dtype=float)
        # The colour the step's layers lay on blocks [0, x), at each row edge x: a layer over
        # [a, b) lays colour * (x - a) once x passes a, less colour * (x - b) once x passes b.
        painted = np.zeros([rows + 1, 3])
        for bound, sign in ((first, 1.0), (end, -1.0)):
            order = np.argsort(bound, kind="stable")
            at, c = bound[order], colour[order]
            count = np.searchsorted(at, edges, side="left" if sign > 0 else "right")
            weight = np.vstack([np.zeros(3), np.cumsum(c, axis=0)])[count]
            weighted = np.vstack([np.zeros(3), np.cumsum(c * at[:, None], axis=0)])[count]
            painted += sign * (edges[:, None] * weight - weighted)
        picture[i] = np.diff(painted, axis=0) / widths
    return np.clip(np.rint(picture), 0, 255).astype(int)


def draw_memory_map(save_map, layer_steps, layer_blocks, layer_block_starts, block_count):
    """Saves the image of the plan to `save_map` ("mem_map.png" inside it when it is a directory).

    layer_steps: per step, the names of the live layers; layer_blocks: name -> block count;
    layer_block_starts: name -> first block (without header blocks); block_count: plan size.
    """
    # Agg directly: no pyplot, so the caller's matplotlib backend and figures are left alone.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    print("Saving Map...")
    n_layers = len(layer_blocks)
    path = os.path.join(save_map, "mem_map.png") if os.path.isdir(save_map) else save_map
    if n_layers > MAX_LAYERS:
        print("Too many layers to generate the memory map image")
        # A file already at the path is an earlier image: it stays, and the line says it is not
        # this plan's.
        earlier = "; the file there is an earlier image, left as it was" if os.path.lexists(path) else ""
        print(f"WARNING: save_map: the image shows a plan of at most {MAX_LAYERS} layers, and this one has "
              f"{n_layers}: no image is written to {path!r}{earlier}")
        return
    np.random.seed(3)
    colours = {}
    for step in layer_steps:
        for layer in step:
            if layer in colours:
                continue
            colour = list(np.random.randint(20, 255, size=3))
            while colour in colours.values():
                colour = list(np.random.randint(20, 255, size=3))
            colours[layer] = colour
    image = plan_picture(layer_steps, layer_blocks, layer_block_starts, block_count, colours, n_layers)
    image = image.transpose([1, 0, 2])

    figure = Figure(figsize=(8, 8))
    FigureCanvasAgg(figure)
    axes = figure.subplots()
    axes.set_xlabel("Time Step")
    axes.set_ylabel("Kilobytes")
    if image.size:
        axes.imshow(image, aspect="auto", extent=[0, n_layers, block_count, 0])
    # Drawn into a new file beside the image, which then takes the image's name: the name is
    # replaced, never written through (a link put there meanwhile is replaced, not followed),
    # and a drawing that fails leaves nothing.
    # The errors name the image's path, not the drawing's.
    folder = os.path.dirname(path) or "."
    try:
        handle, drawing = tempfile.mkstemp(prefix=".mem_map_", suffix=".png", dir=folder)
    except OSError as e:
        raise type(e)(e.errno, e.strerror, path) from e
    try:
        with os.fdopen(handle, "wb") as out:
            figure.savefig(out, format="png")
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(drawing, 0o666 & ~mask)
        os.replace(drawing, path)
    except BaseException as e:
        os.unlink(drawing)
        if isinstance(e, OSError) and e.filename in (drawing, None):
            raise type(e)(e.errno, e.strerror, path) from e
        raise
    print("Saved")
