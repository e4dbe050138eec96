"""Running a pipeline over many records: in this process, in worker processes, or on dask."""
