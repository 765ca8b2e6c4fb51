"""Draws a memory plan as a PNG image: blocks run down the image, time steps across."""

import os
import tempfile

import numpy as np

MAX_LAYERS = 768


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
    if n_layers > MAX_LAYERS:
        print("Too many layers to generate the memory map image")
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
    image = np.zeros([n_layers, block_count, 3], dtype=int)
    for i, step in enumerate(layer_steps):
        for layer in step:
            start = layer_block_starts[layer]
            image[i, start:start + layer_blocks[layer]] = colours[layer]
    image = image.transpose([1, 0, 2])

    figure = Figure(figsize=(8, 8))
    FigureCanvasAgg(figure)
    axes = figure.subplots()
    axes.set_xlabel("Time Step")
    axes.set_ylabel("Kilobytes")
    path = os.path.join(save_map, "mem_map.png") if os.path.isdir(save_map) else save_map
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
